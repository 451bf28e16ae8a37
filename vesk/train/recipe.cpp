// Recipe record, reader and writer.
#include "vesk/train/recipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "vesk/train/paths.h"
#include "vesk/util/atomic.h"
#include "vesk/util/utf8.h"

namespace vesk::record::detail {

// Takes an integer or a text node; other kinds, such as 8.0 or true, reach the last refusal. Sign
// and zero are not checked, so 0 and -3 are read as they stand.
bool Codec<vesk::train::NumLayers>::read(const Node& n, vesk::train::NumLayers& v,
                                         Ctx& ctx) const {
  if (n.kind == Node::Kind::integer) {
    // Checked before the narrowing cast: 2147483648 is one above the 32-bit maximum and is
    // refused, where a bare cast would turn it into -2147483648.
    if (n.integer >= std::numeric_limits<std::int32_t>::min() &&
        n.integer <= std::numeric_limits<std::int32_t>::max()) {
      v.count = static_cast<std::int32_t>(n.integer);
      return true;
    }
    return ctx.fail(n.mark, vesk::train::recipe::num_layers::kNoVariant);
  }
  if (n.kind == Node::Kind::string) {
    const std::string& s = n.text;
    // Folds ASCII letters without the locale. The size test below runs first and keeps the three
    // index reads in bounds: "ALL" matches, while "all " has four characters and is refused.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (s.size() == 3 && lower(s[0]) == 'a' && lower(s[1]) == 'l' && lower(s[2]) == 'l') {
      // The spelling is not kept: a recipe read with "all" is written back as `num_layers = -1`.
      v.count = -1;
      return true;
    }
    // A number in quotes lands here too: "8" is refused and quoted in the message, not converted.
    return ctx.fail(n.mark, vesk::train::recipe::num_layers::bad_text_message(s));
  }
  return ctx.fail(n.mark, vesk::train::recipe::num_layers::kNoVariant);
}

}  // namespace vesk::record::detail

namespace vesk::train {

namespace fs = std::filesystem;

std::vector<std::string> recipe::params::default_lora_keys() {
  return {"q_proj", "k_proj", "v_proj", "o_proj", "gate_proj", "up_proj", "down_proj"};
}

std::string recipe::num_layers::bad_text_message(const std::string& text) {
  return fmt::format("num_layers must be a positive integer, -1, or \"all\", got \"{}\"", text);
}

// Ties the TOML keys to the members for both reading and writing. With `or_default` a key absent
// from the file leaves the member at its initial value from the struct.
void ModelSection::describe(record::Fields<ModelSection>& f) {
  f.name("ModelSection");
  f.field("id", &ModelSection::id).or_default();
  f.field("source", &ModelSection::source).or_default();
  f.field("method", &ModelSection::method).or_default();
}

void DatasetSection::describe(record::Fields<DatasetSection>& f) {
  f.name("DatasetSection");
  f.field("id", &DatasetSection::id).or_default();
  f.field("path", &DatasetSection::path).or_default();
  f.field("source", &DatasetSection::source).or_default();
  f.field("train_split", &DatasetSection::train_split).or_default();
  f.field("eval_split", &DatasetSection::eval_split).or_default();
  f.field("target_format", &DatasetSection::target_format).or_default();
  // The two split bounds are optionals without `or_default`: unset, they are absent from the
  // written file, and an integer such as 1 is read as 1.0.
  f.field("split_start", &DatasetSection::split_start);
  f.field("split_end", &DatasetSection::split_end);
  f.field("streaming", &DatasetSection::streaming).or_default();
}

// The order of these calls is the order of the keys in the written file. A new member needs a line
// here as well as in the struct, or saving and loading would lose its value.
void ParamsSection::describe(record::Fields<ParamsSection>& f) {
  using P = ParamsSection;
  f.name("ParamsSection");
  f.field("project", &P::project);
  f.field("max_steps", &P::max_steps).or_default();
  f.field("use_epochs", &P::use_epochs).or_default();
  f.field("epochs", &P::epochs);
  f.field("context_length", &P::context_length).or_default();
  f.field("learning_rate", &P::learning_rate).or_default();
  f.field("batch_size", &P::batch_size).or_default();
  f.field("grad_accumulation", &P::grad_accumulation).or_default();
  f.field("lora_rank", &P::lora_rank).or_default();
  f.field("lora_alpha", &P::lora_alpha).or_default();
  f.field("lora_dropout", &P::lora_dropout).or_default();
  f.field("lora_keys", &P::lora_keys).or_default();
  f.field("optimizer", &P::optimizer).or_default();
  f.field("mask_prompt", &P::mask_prompt).or_default();
  f.field("steps_per_eval", &P::steps_per_eval).or_default();
  // Goes through the `NumLayers` codec, so both the integer and the text form are accepted here.
  f.field("num_layers", &P::num_layers);
  f.field("seed", &P::seed).or_default();
  f.field("save_every", &P::save_every);
  f.field("steps_per_report", &P::steps_per_report);
  f.field("lr_schedule", &P::lr_schedule).or_default();
  f.field("warmup_steps", &P::warmup_steps).or_default();
  f.field("grad_checkpointing", &P::grad_checkpointing).or_default();
  f.field("packing", &P::packing).or_default();
  f.field("lora_variant", &P::lora_variant).or_default();
  f.field("loftq", &P::loftq).or_default();
}

fs::path RunSection::resolved_adapter_dir() const {
  if (!adapter_dir.empty()) return fs::path(adapter_dir);
  return paths::default_adapter_dir();
}

void RunSection::describe(record::Fields<RunSection>& f) {
  f.name("RunSection");
  f.field("adapter_dir", &RunSection::adapter_dir).or_default();
}

// The default applies to whole tables, so an empty file reads as the default recipe and a file
// with just `[model]` gets the other three sections filled in.
void TrainRecipe::describe(record::Fields<TrainRecipe>& f) {
  f.name("TrainRecipe");
  f.field("model", &TrainRecipe::model).or_default();
  f.field("dataset", &TrainRecipe::dataset).or_default();
  f.field("params", &TrainRecipe::params).or_default();
  f.field("run", &TrainRecipe::run).or_default();
}

namespace recipe::io {

std::string os_error_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

std::expected<std::string, ReadFailure> read_text(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Copied at once, because building the message makes library calls that may change errno.
    const int e = errno;
    // ENOTDIR counts as missing as well: a part of the path before the last is a plain file, so
    // the recipe cannot exist there.
    return std::unexpected(ReadFailure{os_error_text(std::error_code(e, std::generic_category())),
                                       e == ENOENT || e == ENOTDIR});
  }
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal arrived before any byte was read; nothing is lost and the read is repeated.
      if (errno == EINTR) continue;
      // Kept before `close`, which may overwrite errno.
      const int e = errno;
      ::close(fd);
      return std::unexpected(
          ReadFailure{os_error_text(std::error_code(e, std::generic_category())), false});
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Checked on the joined text rather than per chunk, since a multi-byte character may straddle
  // two reads of 65536 bytes.
  if (!util::is_valid_utf8(text)) {
    return std::unexpected(ReadFailure{"stream did not contain valid UTF-8", false});
  }
  return text;
}

std::expected<std::string, std::string> to_toml(const TrainRecipe& recipe) {
  return record::write_toml(recipe);
}

std::expected<TrainRecipe, std::string> from_toml(std::string_view text) {
  auto r = record::read_toml<TrainRecipe>(text);
  if (!r) return std::unexpected(r.error().text);
  return *r;
}

namespace {
// Text that was read but does not parse is a Config error naming the file; failures to read it are
// Cli errors in the two callers.
Result<TrainRecipe> parse_file(const fs::path& path, const std::string& text) {
  auto r = from_toml(text);
  if (!r) return fail(Error::config(fmt::format("{}: {}", path.string(), r.error())));
  return *r;
}
}  // namespace

Result<TrainRecipe> load(const fs::path& path) {
  auto text = read_text(path);
  if (!text) return fail(Error::cli(fmt::format("read {}: {}", path.string(), text.error().text)));
  return parse_file(path, *text);
}

Result<TrainRecipe> load_or_default(const fs::path& path) {
  auto text = read_text(path);
  if (!text) {
    // Just a missing file turns into defaults. One that exists but cannot be read stays an error,
    // so its contents are not mistaken for an empty recipe.
    if (text.error().missing) return TrainRecipe{};
    return fail(Error::cli(fmt::format("read {}: {}", path.string(), text.error().text)));
  }
  return parse_file(path, *text);
}

Result<void> save(const fs::path& path, const TrainRecipe& recipe) {
  // Encoded before the file is touched, so a recipe that cannot be encoded leaves an existing file
  // as it was.
  auto text = to_toml(recipe);
  if (!text) return fail(Error::cli(fmt::format("encode recipe.toml: {}", text.error())));
  auto w = util::atomic_write(path, *text);
  if (!w) return fail(Error::cli(fmt::format("write {}: {}", path.string(), os_error_text(w.error()))));
  return {};
}

}  // namespace recipe::io
}  // namespace vesk::train
