// The one deferred action a key handler leaves for the main loop.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace vesk::repl {

// Holds one action as a variant: the alternative says what to do and its fields carry the
// arguments. A kind converts straight into a PendingAsync, and the reader asks for it with
// `get_if` or branches on `tag`.
struct PendingAsync {
  struct Submit {
    std::string text;
  };
  struct SubmitImage {
    std::string path;
    std::string prompt;
  };
  struct Slash {
    std::string line;
  };
  struct AutoRoute {
    bool on = false;
  };
  struct Quit {};
  struct OpenModelPicker {};
  struct ApplyModel {
    std::string model_id;
  };
  struct OpenProviderPicker {};
  struct ApplyProvider {
    std::string provider_id;
  };
  struct ToggleMode {};
  struct Rewind {
    std::size_t prompt = 0;  // from 0
  };
  struct RestoreCheckpoint {
    std::uint64_t checkpoint = 0;
  };

  using Value =
      std::variant<Submit, SubmitImage, Slash, AutoRoute, Quit, OpenModelPicker, ApplyModel,
                   OpenProviderPicker, ApplyProvider, ToggleMode, Rewind, RestoreCheckpoint>;
  // Default construction picks the first alternative, a Submit with empty text, so there is no
  // "nothing pending" value.
  Value value;

  PendingAsync() = default;
  // PendingAsync itself is excluded so that copying a non-const object picks the copy constructor,
  // not this template.
  template <class T>
  requires std::is_constructible_v<Value, T&&> &&
      (!std::is_same_v<std::decay_t<T>, PendingAsync>)PendingAsync(T&& v)
      : value(std::forward<T>(v)) {}  // NOLINT: built from its kind

  // Follows the order in `Value`: Submit is 0, Quit is 4. Reordering the list renumbers the tags.
  std::size_t tag() const { return value.index(); }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
};

}  // namespace vesk::repl
