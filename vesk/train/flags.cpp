// Validation, schedule, LoRA keys, argument vector, sidecar and the trainer lookup.
#include "vesk/train/flags.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vesk/train/paths.h"
#include "vesk/util/utf8.h"

namespace vesk::train {

namespace fs = std::filesystem;

namespace flags::reject {

Error err(const std::string& field, const std::string& reason) {
  return Error::cli(fmt::format("train recipe: {} cannot be honored ({})", field, reason));
}

// Refuses settings the trainer could not carry out, so that none is silently ignored. Checks run
// in a fixed order, model, dataset, then params, and stop at the first failure, so the user sees
// one field at a time.
Result<void> check(const TrainRecipe& r) {
  const auto& m = r.model;
  const auto& d = r.dataset;
  // Tested apart from the general method check only to give a known but unsupported method its own
  // message.
  if (m.method == "full") {
    return fail(err("model.method", "\"full\" is not supported (use lora or dora)"));
  }
  if (m.method != "lora" && m.method != "dora") {
    return fail(err("model.method", fmt::format("must be lora|dora, got \"{}\"", m.method)));
  }
  if (m.source != "on-device" && m.source != "huggingface") {
    return fail(err("model.source", fmt::format("must be on-device|huggingface, got {}", m.source)));
  }
  if (d.train_split != "train") {
    return fail(err("dataset.train_split",
                    "mlx_lm.lora hardcodes train.jsonl; keep train_split=\"train\""));
  }
  if (d.eval_split != "valid") {
    return fail(err("dataset.eval_split",
                    "mlx_lm.lora hardcodes valid.jsonl; keep eval_split=\"valid\""));
  }
  // All three spellings pass and mean the same to this code; the value is not put on the command
  // line.
  if (d.target_format != "chat-jsonl" && d.target_format != "chat" &&
      d.target_format != "mlx-chat") {
    return fail(err("dataset.target_format", "must be chat-jsonl (mlx_lm ChatDataset)"));
  }
  if (d.split_start) {
    return fail(err("dataset.split_start", "no --split-start / YAML key in mlx_lm 0.31.3"));
  }
  if (d.split_end) {
    return fail(err("dataset.split_end", "no --split-end / YAML key in mlx_lm 0.31.3"));
  }
  if (d.streaming) {
    return fail(err("dataset.streaming", "no --streaming flag in mlx_lm 0.31.3; keep streaming=false"));
  }
  return check_params(r);
}

// The second half of check, which reaches it only after the model and dataset sections have
// passed.
Result<void> check_params(const TrainRecipe& r) {
  const auto& p = r.params;
  if (p.use_epochs) {
    return fail(err("params.use_epochs", "no --epochs flag in mlx_lm 0.31.3; keep use_epochs=false"));
  }
  if (p.packing) return fail(err("params.packing", "packing is Unsloth-only; keep packing=false"));
  if (p.lora_variant != "lora") {
    return fail(err("params.lora_variant",
                    fmt::format("only \"lora\" maps to mlx; got \"{}\"", p.lora_variant)));
  }
  if (p.loftq) return fail(err("params.loftq", "loftq is Unsloth-only; keep loftq=false"));
  if (p.lora_rank == 0) return fail(err("params.lora_rank", "must be > 0"));
  if (p.lora_keys.empty()) {
    return fail(err("params.lora_keys", "cannot be empty (mlx would LoRA embeddings too)"));
  }
  static constexpr std::array<const char*, 5> kOptimizers = {"adam", "adamw", "muon", "sgd",
                                                              "adafactor"};
  bool known = false;
  // One loop both looks for the optimizer and builds the quoted list for the error text, so the
  // message cannot drift from the accepted names.
  std::string list = "[";
  for (std::size_t i = 0; i < kOptimizers.size(); ++i) {
    if (p.optimizer == kOptimizers[i]) known = true;
    if (i > 0) list += ", ";
    list += fmt::format("\"{}\"", kOptimizers[i]);
  }
  list += "]";
  if (!known) {
    return fail(err("params.optimizer", fmt::format("must be one of {}, got \"{}\"", list, p.optimizer)));
  }
  if (p.steps_per_eval == 0) {
    return fail(err("params.steps_per_eval", "must be > 0 (mlx modulo-by-zero crash)"));
  }
  // An unset save_every is fine, since the flag is then left off; only an explicit zero is
  // refused.
  if (p.save_every && *p.save_every == 0) {
    return fail(err("params.save_every", "must be > 0 when set (mlx modulo-by-zero crash)"));
  }
  if (p.lr_schedule != "constant" && p.lr_schedule != "linear" && p.lr_schedule != "cosine") {
    return fail(err("params.lr_schedule",
                    fmt::format("must be linear|cosine|constant, got \"{}\"", p.lr_schedule)));
  }
  return {};
}

}  // namespace flags::reject

namespace recipe::lr_schedule {

// Turns a schedule name into the mlx function name and its positional arguments. The order differs
// between the two functions: with lr 0.0001 and 1000 steps, linear gives 0.0001, 0, 1000 but
// cosine gives 0.0001, 1000, 0. An unknown name gives nullopt, so callers that need an error must
// run the recipe check first.
std::optional<MlxLrSchedule> build(const std::string& name, double lr, std::uint32_t steps,
                                   std::uint32_t warmup_steps) {
  const double s = static_cast<double>(steps);
  // Zero warmup steps become nullopt, so that no warmup key is written to the YAML at all.
  const std::optional<std::uint32_t> warmup =
      warmup_steps > 0 ? std::optional<std::uint32_t>(warmup_steps) : std::nullopt;
  if (name == "constant") {
    // A constant rate without warmup needs no schedule, because the --learning-rate flag already
    // says it. With warmup, a linear schedule from lr to lr stays flat and serves only to carry
    // the warmup.
    if (!warmup) return std::nullopt;
    return MlxLrSchedule{"linear_schedule", {lr, lr, s}, warmup, std::nullopt};
  }
  if (name == "linear") return MlxLrSchedule{"linear_schedule", {lr, 0.0, s}, warmup, std::nullopt};
  if (name == "cosine") return MlxLrSchedule{"cosine_decay", {lr, s, 0.0}, warmup, std::nullopt};
  return std::nullopt;
}

}  // namespace recipe::lr_schedule

namespace flags::lora {

Result<std::string> expand_one(const std::string& key) {
  // A key with a dot is taken as a full module path and passed on unchecked, so a typing error in
  // one is not caught here.
  if (key.find('.') != std::string::npos) return key;
  static constexpr std::array<std::pair<const char*, const char*>, 7> kShort = {{
      {"q_proj", "self_attn.q_proj"},
      {"k_proj", "self_attn.k_proj"},
      {"v_proj", "self_attn.v_proj"},
      {"o_proj", "self_attn.o_proj"},
      {"gate_proj", "mlp.gate_proj"},
      {"up_proj", "mlp.up_proj"},
      {"down_proj", "mlp.down_proj"},
  }};
  for (const auto& [short_name, path] : kShort) {
    if (key == short_name) return std::string(path);
  }
  return fail(Error::cli(fmt::format(
      "train recipe: params.lora_keys unknown key \"{}\" (expected q/k/v/o_proj or "
      "gate/up/down_proj)",
      key)));
}

// Expands the keys in order and keeps duplicates. The first unknown key ends the whole call, so a
// partial list is never returned.
Result<std::vector<std::string>> expand(const std::vector<std::string>& keys) {
  if (keys.empty()) {
    return fail(Error::cli(
        "train recipe: params.lora_keys cannot be empty (mlx would LoRA embeddings too)"));
  }
  std::vector<std::string> out;
  out.reserve(keys.size());
  for (const auto& k : keys) {
    auto e = expand_one(k);
    if (!e) return fail(std::move(e.error()));
    out.push_back(std::move(*e));
  }
  return out;
}

Result<double> lora_scale(std::uint32_t alpha, std::uint32_t rank) {
  if (rank == 0) {
    return fail(Error::cli(
        "train recipe: params.lora_rank must be > 0 (scale = lora_alpha / lora_rank)"));
  }
  // Both operands are converted before dividing; integer division would turn alpha 8 with rank 16
  // into 0 where 0.5 is meant.
  return static_cast<double>(alpha) / static_cast<double>(rank);
}

}  // namespace flags::lora

namespace flags::argv {

// Gives the shortest digits that read back as the same double, without an exponent: 0.00001 stays
// 0.00001 and does not become 1e-05.
std::string plain_decimal(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Fixed notation can be long: the largest double has 309 digits before the point, and the
  // smallest positive one takes 326 characters. Both fit with a sign, so the conversion result is
  // not tested.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

}  // namespace flags::argv

namespace flags::yaml {
namespace {

// A YAML float: the shortest positional text, a whole value with ".0".
std::string yaml_float(double v) {
  if (std::isnan(v)) return ".nan";
  if (std::isinf(v)) return v < 0 ? "-.inf" : ".inf";
  // An exponent form without a point, such as 1e-05, is read as a string by YAML 1.1 parsers like
  // PyYAML, so the positional text is used. A scale of 2 becomes 2.0 and stays a float.
  std::string s = argv::plain_decimal(v);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

// Double-quoted: JSON's escapes are YAML's too.
std::string yaml_string(const std::string& s) {
  // The replace handler swaps invalid UTF-8 for the replacement character; the default handler
  // would throw.
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Builds the configuration text for the settings that are passed by file: the LoRA parameters and,
// when one is needed, the learning-rate schedule. It checks rank and keys itself because it can be
// called without the recipe check.
Result<std::string> body(const TrainRecipe& recipe) {
  const auto& p = recipe.params;
  if (p.lora_rank == 0) {
    return fail(Error::cli(
        "train recipe: params.lora_rank must be > 0 (scale = lora_alpha / lora_rank)"));
  }
  auto keys = lora::expand(p.lora_keys);
  if (!keys) return fail(std::move(keys.error()));
  auto scale = lora::lora_scale(p.lora_alpha, p.lora_rank);
  if (!scale) return fail(std::move(scale.error()));
  std::string out = "lora_parameters:\n";
  out += fmt::format("  rank: {}\n", p.lora_rank);
  out += fmt::format("  dropout: {}\n", yaml_float(p.lora_dropout));
  out += fmt::format("  scale: {}\n", yaml_float(*scale));
  out += "  keys:\n";
  for (const auto& k : *keys) out += "  - " + yaml_string(k) + "\n";
  // The schedule length is max_steps, the same number that argv::build passes as --iters, so the
  // decay ends with the run.
  if (auto sched = recipe::lr_schedule::build(p.lr_schedule, p.learning_rate, p.max_steps,
                                              p.warmup_steps)) {
    out += "lr_schedule:\n";
    out += "  name: " + yaml_string(sched->name) + "\n";
    out += "  arguments:\n";
    // These are positional arguments, so they must be written in the order in which the schedule
    // holds them.
    for (double a : sched->arguments) out += "  - " + yaml_float(a) + "\n";
    if (sched->warmup) out += fmt::format("  warmup: {}\n", *sched->warmup);
    if (sched->warmup_init) out += "  warmup_init: " + yaml_float(*sched->warmup_init) + "\n";
  }
  return out;
}

Result<void> write(const fs::path& path, const TrainRecipe& recipe) {
  // A bare file name has no parent, and creating an empty path would fail, so the step is skipped.
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
      return fail(Error::cli(fmt::format("mkdir {}: {}", path.parent_path().string(),
                                         recipe::io::os_error_text(ec))));
    }
  }
  // The text is complete before the file is opened, because opening truncates: a recipe that
  // cannot be encoded leaves an earlier file intact.
  auto text = body(recipe);
  if (!text) return fail(std::move(text.error()));
  // Streams do not report a cause, so errno is read after a failure. Clearing it first keeps an
  // older error from being blamed, and EIO stands in when nothing was set.
  errno = 0;
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (f) f << *text;
  // Closing flushes the buffer, so an error such as a full disk may show only here; the stream is
  // tested again afterwards.
  if (f) f.close();
  if (!f) {
    const int e = errno != 0 ? errno : EIO;
    return fail(Error::cli(fmt::format("write {}: {}", path.string(),
                                       recipe::io::os_error_text(std::error_code(e, std::generic_category())))));
  }
  return {};
}

}  // namespace flags::yaml

namespace flags::argv {

Result<std::string> require(const std::string& text, const std::string& message) {
  if (text.empty()) return fail(Error::cli(message));
  return text;
}

// A local path wins over an id when both are set; having neither is an error.
Result<std::string> data_arg(const DatasetSection& dataset) {
  if (!dataset.path.empty()) return dataset.path;
  return require(dataset.id, "dataset.path and dataset.id are both empty");
}

void push_opt(std::vector<std::string>& args, const std::string& flag,
              std::optional<std::uint32_t> value) {
  if (!value) return;
  args.push_back(flag);
  args.push_back(std::to_string(*value));
}

// Turns a recipe into a ready launch: the program name, its arguments and the YAML file they refer
// to. The recipe check runs first, so the code below can rely on its rules, for instance a method
// of lora or dora.
Result<Launch> build(const TrainRecipe& recipe, const fs::path& yaml_path) {
  if (auto ok = reject::check(recipe); !ok) return fail(std::move(ok.error()));
  if (recipe.model.id.empty()) return fail(Error::cli("model.id is empty — set it in the recipe"));
  auto data = data_arg(recipe.dataset);
  if (!data) return fail(std::move(data.error()));
  const std::string adapter = util::to_utf8_lossy(recipe.run.resolved_adapter_dir().native());
  const std::string yaml = util::to_utf8_lossy(yaml_path.native());
  const auto& p = recipe.params;
  std::vector<std::string> args = {
      "--train",
      "--model", recipe.model.id,
      "--data", *data,
      "--fine-tune-type", recipe.model.method,
      "--optimizer", p.optimizer,
      "--iters", std::to_string(p.max_steps),
      "--max-seq-length", std::to_string(p.context_length),
      "--learning-rate", plain_decimal(p.learning_rate),
      "--batch-size", std::to_string(p.batch_size),
      "--grad-accumulation-steps", std::to_string(p.grad_accumulation),
      "--steps-per-eval", std::to_string(p.steps_per_eval),
      "--seed", std::to_string(p.seed),
      "--adapter-path", adapter,
      "-c", yaml,
  };
  // Unset options are left off the command line, so the trainer's own defaults apply to them.
  if (p.num_layers) {
    args.push_back("--num-layers");
    args.push_back(std::to_string(p.num_layers->count));
  }
  push_opt(args, "--save-every", p.save_every);
  push_opt(args, "--steps-per-report", p.steps_per_report);
  if (p.project && !p.project->empty()) {
    args.push_back("--project-name");
    args.push_back(*p.project);
  }
  // These two are switches without a value; their presence alone turns them on.
  if (p.mask_prompt) args.push_back("--mask-prompt");
  if (p.grad_checkpointing) args.push_back("--grad-checkpoint");
  // Written last, after every check above has passed, so a rejected recipe leaves no file behind.
  // The path is the one already given after -c.
  if (auto w = yaml::write(yaml_path, recipe); !w) return fail(std::move(w.error()));
  return Launch{"mlx_lm.lora", std::move(args), yaml_path};
}

}  // namespace flags::argv

namespace which_bin {

bool is_executable(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Walks PATH from left to right and returns the first directory entry of that name that is a
// regular file. An unset PATH finds nothing. With /a::/b the candidates are /a/name, ./name and
// /b/name.
std::optional<fs::path> on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest = path;
  for (;;) {
    const std::size_t colon = rest.find(':');
    // For the last entry colon is npos, and substr then takes all that remains.
    const std::string_view dir = rest.substr(0, colon);
    // An empty entry is the current directory.
    const fs::path candidate = (dir.empty() ? fs::path(".") : fs::path(dir)) / name;
    if (is_executable(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::optional<fs::path> lora_bin() { return on_path("mlx_lm.lora"); }

// Picks the program for a trainer command. The named tool wins if it is on PATH; otherwise
// mlx-tarvo-server is used with a train or fuse subcommand. If neither exists, the result keeps
// the requested name with no path, so callers must test path.
Program resolve(const std::string& outside) {
  const char* mode = outside == "mlx_lm.lora"   ? "train"
                     : outside == "mlx_lm.fuse" ? "fuse"
                                                : nullptr;
  // A name other than the two known ones has no subcommand to fall back on, so it is returned here
  // even when it was not found.
  if (auto found = on_path(outside); found || mode == nullptr) {
    return Program{outside, {}, outside, found};
  }
  if (auto own = on_path("mlx-tarvo-server")) {
    return Program{own->string(), {mode}, fmt::format("mlx-tarvo-server {}", mode), own};
  }
  return Program{outside, {}, outside, std::nullopt};
}

// An absent path, meaning that resolve found no program, prints as none.
std::string describe(const Program& p) {
  if (!p.path) return "none";
  return fmt::format("{} ({})", p.name, util::to_utf8_lossy(p.path->native()));
}

bool lora_on_path() { return lora_bin().has_value(); }

}  // namespace which_bin

}  // namespace vesk::train
