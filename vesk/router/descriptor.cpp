/*
 * Turns endpoint files into Declared records and supplies one built-in record when no file yields
 * any. The text of a file goes through parse_descriptor, which hands its `declared` value to
 * from_table or from_array, and both store values through set_field. load_descriptors reports a
 * file it can't use and carries on, so one bad file doesn't cost the others. The runtime probe
 * runs only after the directory pass has left the list empty, while builtin_default probes at once
 * and reads no files.
 */
#include "vesk/router/descriptor.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "vesk/util/platform.h"
#include "vesk/util/utf8.h"

namespace vesk::router::descriptor::load {
namespace fs = std::filesystem;

namespace {
// The position here is also the case number in set_field and the element position in the array
// form, so the order must change in all three together. The first four are required and the rest
// keep their defaults from Declared.
constexpr const char* kFields[] = {"id",          "url",           "adapter", "provider",
                                   "online_only", "cost_per_mtok", "tags"};

std::string type_error(std::string_view field, std::string_view want) {
  return fmt::format("invalid type for `{}`: expected {}", field, want);
}

// The value of field `index` into `d`; an error text when its type is wrong.
std::optional<std::string> set_field(Declared& d, std::size_t index, const toml::node& v) {
  const std::string_view name = kFields[index];
  switch (index) {
    case 0:
    case 1:
    case 2:
    case 3: {
      const auto* s = v.as_string();
      if (!s) return type_error(name, "a string");
      std::string& dst = index == 0   ? d.id
                         : index == 1 ? d.url
                         : index == 2 ? d.adapter
                                      : d.provider;
      dst = s->get();
      return std::nullopt;
    }
    case 4: {
      const auto* b = v.as_boolean();
      if (!b) return type_error(name, "a boolean");
      d.online_only = b->get();
      return std::nullopt;
    }
    case 5: {
      // TOML keeps integers and floats apart, so both are accepted: `cost_per_mtok = 2` is stored
      // as 2.0F.
      if (const auto* f = v.as_floating_point()) {
        d.cost_per_mtok = static_cast<float>(f->get());
      } else if (const auto* i = v.as_integer()) {
        d.cost_per_mtok = static_cast<float>(i->get());
      } else {
        return type_error(name, "f32");
      }
      return std::nullopt;
    }
    default: {
      const auto* a = v.as_array();
      if (!a) return type_error(name, "a sequence");
      // A wrong element later in the list leaves `d` partly filled; both callers drop it on error.
      d.tags.clear();
      for (const auto& t : *a) {
        const auto* s = t.as_string();
        if (!s) return type_error(name, "a string");
        d.tags.push_back(s->get());
      }
      return std::nullopt;
    }
  }
}

// Types are checked before presence, so a table with a non-string `id` and no `url` reports the
// type error. Fields are visited in kFields order, not file order, and keys outside kFields are
// ignored.
Result<Declared> from_table(const toml::table& t) {
  Declared d;
  for (std::size_t i = 0; i < std::size(kFields); ++i) {
    if (const auto* v = t.get(kFields[i])) {
      if (auto bad = set_field(d, i, *v)) return std::unexpected(Error::config(*bad));
    }
  }
  for (std::size_t i = 0; i < 4; ++i) {
    if (!t.contains(kFields[i])) {
      return std::unexpected(Error::config(fmt::format("missing field `{}`", kFields[i])));
    }
  }
  return d;
}

// Values are matched by position, so an optional one can be left out only from the end: four
// values stop after `provider`, five add `online_only`. Three or eight give the length error.
Result<Declared> from_array(const toml::array& a) {
  if (a.size() > std::size(kFields)) {
    return std::unexpected(Error::config(
        fmt::format("invalid length {}, expected struct Declared with 7 elements", a.size())));
  }
  if (a.size() < 4) {
    return std::unexpected(Error::config(
        fmt::format("invalid length {}, expected struct Declared with 7 elements", a.size())));
  }
  Declared d;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (auto bad = set_field(d, i, *a.get(i))) return std::unexpected(Error::config(*bad));
  }
  return d;
}
}  // namespace

fs::path endpoints_dir() {
  // A value that isn't valid UTF-8 counts as unset and falls through to the home directory.
  if (const char* v = std::getenv("VESK_ENDPOINTS_DIR"); v && util::is_valid_utf8(v)) {
    return fs::path(v);
  }
  return platform::home_dir().value_or(fs::path(".")) / ".vesk" / "endpoints";
}

Result<Declared> parse_descriptor(std::string_view text) {
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return std::unexpected(Error::config(fmt::format("TOML parse error at line {}, column {}: {}",
                                                     at.line, at.column, e.description())));
  }
  const toml::node* declared = doc.get("declared");
  if (!declared) return std::unexpected(Error::config("missing field `declared`"));
  if (const auto* t = declared->as_table()) return from_table(*t);
  if (const auto* a = declared->as_array()) return from_array(*a);
  return std::unexpected(Error::config("invalid type for `declared`: expected struct Declared"));
}

std::vector<Declared> load_descriptors(std::ostream& err, const DetectFn& detect) {
  std::vector<Declared> out;
  std::error_code ec;
  fs::directory_iterator it(endpoints_dir(), ec);
  // A directory that can't be opened, for example because it doesn't exist, prints nothing and
  // leads to the fallback below.
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path path = it->path();
      const std::string ext = path.extension().native();
      // The comparison is case-sensitive, so "upper.TOML" is passed over without a message.
      if (ext != ".toml") continue;
      std::ifstream in(path, std::ios::binary);
      std::stringstream ss;
      bool read_ok = in.good();
      if (read_ok) {
        ss << in.rdbuf();
        read_ok = !in.bad();
      }
      std::error_code dir_ec;
      // Opening a directory as a stream can succeed on some platforms, so an entry such as
      // "sub.toml/" is tested for explicitly.
      if (!read_ok || fs::is_directory(path, dir_ec)) {
        err << fmt::format(
            "router: skipping {}: {}\n", path.string(),
            fs::is_directory(path, dir_ec) ? "Is a directory (os error 21)" : "could not be read");
        continue;
      }
      const std::string text = ss.str();
      if (!util::is_valid_utf8(text)) {
        err << fmt::format("router: skipping {}: stream did not contain valid UTF-8\n",
                           path.string());
        continue;
      }
      auto d = parse_descriptor(text);
      if (!d) {
        err << fmt::format("router: skipping {}: {}\n", path.string(), d.error().message());
        continue;
      }
      out.push_back(std::move(*d));
    }
  }
  // This also covers a directory where each candidate file was rejected. An empty `detect`
  // function counts as nothing found.
  if (out.empty()) {
    if (auto found = detect ? detect() : std::nullopt) {
      out.push_back(builtin_detected(*found));
    } else {
      err << engine_missing_notice();
      out.push_back(builtin_no_local_inference());
    }
  }
  return out;
}

std::vector<Declared> load_descriptors() {
  return load_descriptors(std::cerr,
                          [] { return provider::mlx::config::detect::probe::stack::probe(); });
}

Declared builtin_detected(const Detected& d) {
  Declared out;
  // The provider is tested before the backend, and this branch uses the fixed port 11434 whatever
  // `d.port` holds. The other two branches put `d.port` in the URL.
  if (d.provider && *d.provider == "ollama") {
    out.id = "ollama";
    out.url = "http://127.0.0.1:11434/v1";
    out.provider = "ollama";
  } else if (d.backend == "openai_compat") {
    out.id = fmt::format("openai-compat-{}", d.port);
    out.url = fmt::format("http://127.0.0.1:{}/v1", d.port);
    out.provider = "lmstudio";
  } else {
    out.id = "lmstudio";
    out.url = fmt::format("http://127.0.0.1:{}/v1", d.port);
    out.provider = "lmstudio";
  }
  out.adapter = "metal";
  out.tags = {"planner", "worker"};
  return out;
}

Declared builtin_no_local_inference() {
  // The values are positional and must follow the member order of Declared; `true` is online_only.
  return Declared{
      "__no_local_inference__", "http://127.0.0.1:0/v1", "metal", "mlx", true, 0.0F, {}};
}

Declared builtin_default() {
  if (auto d = provider::mlx::config::detect::probe::stack::probe()) return builtin_detected(*d);
  std::cerr << engine_missing_notice();
  return builtin_no_local_inference();
}

std::string engine_missing_notice() {
  return "vesk's local engine is not installed or not running.\n"
         "\u2022 Install it: build and install the win-tarvo-server program of this project "
         "(or start any OpenAI-compatible local server).\n"
         "\u2022 Pick a model: run `vesk --model <name>` or put a descriptor file in "
         "~/.vesk/endpoints naming your server.\n"
         "vesk starts the engine by itself on the next run. To use a cloud model instead: "
         "`vesk -p <provider>`.\n";
}

}  // namespace vesk::router::descriptor::load
