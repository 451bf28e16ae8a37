// The trainer's command line and sidecar read into a fine-tuning plan, the report loop around the
// run's steps, and the fuse mode.
#include "win-tarvo-server/train/train_cli.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>

#include "win-tarvo-server/foundation/json.h"
#include "win-tarvo-server/model/model_dir.h"
#include "win-tarvo-server/train/adapter_files.h"
#include "win-tarvo-server/train/fuse.h"

namespace quon {
namespace {

namespace fs = std::filesystem;

// Reads a count from 0 to 1000000000. Empty text leaves `end` at the start, and "12x" leaves it on
// the x, so both are refused. The upper bound keeps the cast to 32 bits exact and also catches
// overflow, where strtol returns LONG_MAX.
int32_t to_count(const std::string& flag, const std::string& value) {
  char* end = nullptr;
  const long n = std::strtol(value.c_str(), &end, 10);
  if (end == value.c_str() || *end != '\0' || n < 0 || n > 1000000000L) {
    throw std::runtime_error(flag + " wants a whole number, not \"" + value + "\"");
  }
  return static_cast<int32_t>(n);
}

// Takes the forms strtod reads, such as 1e-5, and refuses empty text or anything left after the
// number.
double to_real(const std::string& what, const std::string& value) {
  char* end = nullptr;
  const double v = std::strtod(value.c_str(), &end);
  if (end == value.c_str() || *end != '\0') {
    throw std::runtime_error(what + " wants a number, not \"" + value + "\"");
  }
  return v;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A carriage return is dropped at the end, so sidecars with Windows line endings read the same.
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r' || s.back() == '\t')) s.pop_back();
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

// A scalar of the sidecar: a double-quoted string is read with JSON's escapes.
std::string yaml_scalar(const std::string& text) {
  // Text without a leading double quote is returned as it stands, single quotes included.
  if (!text.empty() && text.front() == '"') return json::parse(text).str;
  return text;
}

// The projections the run adapts when the model has them; a recipe naming fewer is widened.
const std::set<std::string>& adapted_keys() {
  static const std::set<std::string> keys = {
      "self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj", "self_attn.o_proj",
      "mlp.gate_proj",    "mlp.up_proj",      "mlp.down_proj"};
  return keys;
}

// Holds standard error on /dev/null: the run's per-step diagnostics are not the trainer's report.
class QuietStderr {
 public:
  QuietStderr() {
    // With diagnostics on, saved_ stays at -1 and the destructor has nothing to undo.
    const char* diag = std::getenv("QETA_TRAIN_DIAG");
    if (diag != nullptr && diag[0] == '1') return;
    // Text already buffered belongs to the real stderr and must leave before descriptor 2 is
    // redirected.
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Redirects only when the original was saved, since otherwise it could not be put back.
    if (saved_ >= 0 && null >= 0) ::dup2(null, 2);
    if (null >= 0) ::close(null);
  }
  ~QuietStderr() {
    if (saved_ < 0) return;
    // Whatever the run left in the buffer is flushed while descriptor 2 still points at /dev/null;
    // after the restore it would appear in the trainer's report.
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  // A copy would restore and close the same saved descriptor a second time.
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  // The duplicate of the original stderr, owned by this object; -1 means nothing was redirected.
  int saved_ = -1;
};

// The highest resident memory of this process. Linux gives VmHWM in kB, so dividing by 1024 * 1024
// turns 2097152 kB into 2.0. Where the file or the line is absent the result is 0.
double peak_gb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1048576.0;
  }
  return 0.0;
}

// The trained factors back into the adapter set, which the forward consults while it is active.
void sync_adapter(QloraTrainCtx& ctx) {
  // The parameters are one flat list with the two factors of each target side by side: target 3
  // has its A at index 6 and its B at 7. The order must be that of `targets`.
  for (size_t k = 0; k < ctx.lora.targets.size(); ++k) {
    const std::string& t = ctx.lora.targets[k];
    ctx.lora.lora_a.at(t) = ctx.params.at(2 * k);
    ctx.lora.lora_b.at(t) = ctx.params.at(2 * k + 1);
  }
}

// The mean loss over the first examples of `valid`, with the adapter as trained so far.
float validation_loss(QloraTrainCtx& ctx, std::vector<TrainExample>& valid, int32_t limit) {
  // The optimizer's results live in ctx.params, so without this copy the loss would be taken with
  // older factors.
  sync_adapter(ctx);
  lora_set_active(&ctx.lora);
  // The loss function picks its example by index from ctx.dataset, so the validation examples are
  // put in its place. Until the swap back, `valid` holds the training set, and every way out has
  // to undo this.
  std::swap(ctx.dataset.examples, valid);
  double sum = 0.0;
  int count = 0;
  try {
    const int32_t n = std::min<int32_t>(limit, static_cast<int32_t>(ctx.dataset.examples.size()));
    for (int32_t i = 0; i < n; ++i) {
      mx::array loss = mx::astype(qlora_train_example_loss(ctx, i), mx::float32);
      loss.eval();
      const float v = loss.data<float>()[0];
      // A NaN or infinite loss is left out of both the sum and the count, so one bad example does
      // not spoil the mean.
      if (std::isfinite(v)) {
        sum += v;
        ++count;
      }
    }
  } catch (...) {
    // An exception must not leave the training set swapped out or the adapter active.
    std::swap(ctx.dataset.examples, valid);
    lora_set_active(nullptr);
    throw;
  }
  std::swap(ctx.dataset.examples, valid);
  lora_set_active(nullptr);
  // With no finite loss there is no mean, and NaN is returned rather than a 0 that would look like
  // a perfect score.
  return count > 0 ? static_cast<float>(sum / count) : std::nanf("");
}

std::string save_adapter(QloraTrainCtx& ctx, const TrainerPlan& plan, int32_t iter) {
  // The files are written from the adapter set, so the trained factors have to be copied into it
  // first.
  sync_adapter(ctx);
  const std::string& dir = plan.config.out_dir;
  save_lora_adapter(ctx.lora, dir, resolve_model_dir(plan.config.model));
  const fs::path weights = fs::path(dir) / "adapter_model.safetensors";
  // An iteration of 0 stands for the final save, which gets no numbered copy.
  if (iter <= 0) return weights.string();
  char name[32];
  // Iteration 200 becomes 0000200_adapters.safetensors, and the zeros keep the files in order when
  // sorted by name. The largest count to_count accepts, 1000000000, gives 31 characters, which
  // with the NUL just fills the buffer.
  std::snprintf(name, sizeof name, "%07d_adapters.safetensors", iter);
  const fs::path numbered = fs::path(dir) / name;
  fs::copy_file(weights, numbered, fs::copy_options::overwrite_existing);
  return weights.string() + " and " + numbered.string();
}

}  // namespace

// Reads the small part of YAML the sidecar needs, line by line: top-level names, one level of
// "name: value" below them, and "- item" lists. `section` and `key` remember where a line belongs.
// Values are checked after the loop, so the order of settings in the file does not matter. The
// plan must already hold its defaults, because settings left out keep them.
void trainer_plan_apply_yaml(const std::string& text, TrainerPlan& plan) {
  std::istringstream in(text);
  std::string line;
  std::string section;
  std::string key;
  std::vector<std::string> keys;
  bool keys_seen = false;
  double scale = -1.0;
  while (std::getline(in, line)) {
    // A comment starts at a # that follows a space; a # inside a word stays part of the value.
    const size_t hash = line.find(" #");
    if (hash != std::string::npos) line.resize(hash);
    if (trim(line).empty() || trim(line)[0] == '#') continue;
    // A list item may stand in the first column, as YAML allows, so a leading dash does not start
    // a new section.
    const bool top = line[0] != ' ' && line[0] != '-';
    const std::string body = trim(line);
    if (body.rfind("- ", 0) == 0) {
      const std::string item = yaml_scalar(trim(body.substr(2)));
      if (section == "lora_parameters" && key == "keys") {
        keys.push_back(item);
        keys_seen = true;
      } else if (section == "lr_schedule" && key == "arguments") {
        plan.schedule_args.push_back(to_real("lr_schedule.arguments", item));
      }
      continue;
    }
    const size_t colon = body.find(':');
    if (colon == std::string::npos) throw std::runtime_error("sidecar line not read: " + body);
    const std::string name = trim(body.substr(0, colon));
    const std::string value = yaml_scalar(trim(body.substr(colon + 1)));
    if (top) {
      section = name;
      // Clearing the key keeps list items that directly follow a new section name from being added
      // to the previous section's list.
      key.clear();
      // A top-level setting with a value is noted as ignored; a heading without one is passed over
      // silently.
      if (section != "lora_parameters" && section != "lr_schedule" && !value.empty()) {
        plan.notes.push_back("sidecar setting " + section + " is not read; left at the default");
      }
      continue;
    }
    key = name;
    if (section == "lora_parameters") {
      if (name == "rank") {
        plan.config.lora_rank = to_count("lora_parameters.rank", value);
      } else if (name == "scale") {
        // Only remembered here, because the alpha it leads to depends on the rank, which may come
        // later in the file.
        scale = to_real("lora_parameters.scale", value);
      } else if (name == "dropout") {
        if (to_real("lora_parameters.dropout", value) != 0.0) {
          plan.notes.push_back("lora dropout " + value + " is not applied; 0 is used");
        }
      }
    } else if (section == "lr_schedule") {
      if (name == "name") {
        plan.schedule = value;
      } else if (name == "warmup") {
        plan.warmup = to_count("lr_schedule.warmup", value);
      } else if (name == "warmup_init" && to_real("lr_schedule.warmup_init", value) != 0.0) {
        plan.notes.push_back("lr_schedule.warmup_init " + value + " is not read; 0 is used");
      }
    }
  }
  if (plan.config.lora_rank <= 0) throw std::runtime_error("lora_parameters.rank must be above 0");
  // Alpha is scale times rank: scale 20 with rank 8 gives 160. Without a scale, alpha keeps the
  // value it had, even when the file changed the rank.
  if (scale >= 0.0) plan.config.lora_alpha = static_cast<float>(scale * plan.config.lora_rank);
  if (keys_seen) {
    // Comparing sets ignores the order of the keys and repeated ones, so only a real difference in
    // the selection leaves a note.
    const std::set<std::string> asked(keys.begin(), keys.end());
    if (asked != adapted_keys()) {
      plan.notes.push_back(
          "lora keys are not selectable; every attention and MLP projection is adapted");
    }
  }
  if (!plan.schedule.empty() && plan.schedule != "linear_schedule" &&
      plan.schedule != "cosine_decay") {
    throw std::runtime_error("learning-rate schedule \"" + plan.schedule + "\" is not supported");
  }
  // trainer_plan_lr reads arguments 0 to 2 without checking, so this is what keeps its indexing in
  // range.
  if (!plan.schedule.empty() && plan.schedule_args.size() < 3) {
    throw std::runtime_error("learning-rate schedule " + plan.schedule + " wants 3 arguments");
  }
}

// Steps count from 0, so the training loop passes its iteration minus 1. The plan must have passed
// the schedule checks of trainer_plan_apply_yaml.
double trainer_plan_lr(const TrainerPlan& plan, int32_t step) {
  const double lr = plan.config.learning_rate;
  if (plan.schedule.empty()) return lr;
  // With a schedule, its first argument is the peak rate and the --learning-rate value is not
  // used.
  const double peak = plan.schedule_args[0];
  // A linear warm-up from 0 to the peak, then the schedule from its own step 0.
  if (step < plan.warmup) return peak * step / static_cast<double>(plan.warmup);
  const double t = static_cast<double>(step - plan.warmup);
  if (plan.schedule == "linear_schedule") {
    // Here the arguments are peak, end and steps. With 1e-5, 0 and 100, step 25 after the warm-up
    // gives 7.5e-6, and from step 100 on the rate stays at the end value.
    const double end = plan.schedule_args[1];
    // At least 1, so a schedule of zero steps does not divide by zero.
    const double n = std::max(plan.schedule_args[2], 1.0);
    return peak + (end - peak) * std::min(t, n) / n;
  }
  // The cosine schedule has the last two arguments the other way round: peak, steps, end. With
  // 1e-5, 100 and 0, step 50 has a cosine of 0 and gives half the peak, 5e-6.
  const double n = std::max(plan.schedule_args[1], 1.0);
  const double end = plan.schedule_args[2];
  return end + (peak - end) * 0.5 * (1.0 + std::cos(M_PI * std::min(t, n) / n));
}

// Builds the plan in layers: defaults, then the flags in order, then the sidecar. Unsupported
// settings that can be replaced by the supported value are collected as notes, while those that
// would change the kind of training throw.
TrainerPlan trainer_plan(const std::vector<std::string>& args) {
  TrainerPlan plan;
  TrainConfig& c = plan.config;
  c.lora_rank = 8;
  c.lora_alpha = 160.0f;
  c.steps = 1000;
  c.max_seq_len = 2048;
  c.learning_rate = 1e-5f;
  c.log_every = 0;
  c.out_dir = "adapters";
  std::string data = "data";
  std::string sidecar;
  std::string method = "lora";
  bool train = false;
  static const std::set<std::string> kSwitches = {"--train", "--mask-prompt", "--grad-checkpoint"};
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    if (kSwitches.count(flag) != 0) {
      if (flag == "--train") train = true;
      // The loss covers the assistant turns only, so the prompt is always masked; the layers are
      // always recomputed in the backward pass.
      continue;
    }
    // Apart from the switches above, a flag needs a value, and even an unknown flag at the end is
    // reported as lacking one.
    if (i + 1 >= args.size()) throw std::runtime_error(flag + " wants a value");
    const std::string& v = args[++i];
    if (flag == "--model") {
      c.model = v;
    } else if (flag == "--data") {
      data = v;
    } else if (flag == "--fine-tune-type") {
      method = v;
    } else if (flag == "--iters") {
      c.steps = to_count(flag, v);
    } else if (flag == "--max-seq-length") {
      c.max_seq_len = to_count(flag, v);
    } else if (flag == "--learning-rate") {
      c.learning_rate = static_cast<float>(to_real(flag, v));
    } else if (flag == "--batch-size") {
      // A value above 1 is noted, not refused, so a command line written with larger batches still
      // runs.
      if (to_count(flag, v) > 1) {
        plan.notes.push_back("--batch-size " + v + " is not supported; 1 is used");
      }
    } else if (flag == "--grad-accumulation-steps") {
      if (to_count(flag, v) > 1) {
        plan.notes.push_back("--grad-accumulation-steps " + v + " is not supported; 1 is used");
      }
    } else if (flag == "--optimizer") {
      if (v != "adamw")
        plan.notes.push_back("--optimizer " + v + " is not supported; adamw is used");
    } else if (flag == "--steps-per-eval") {
      // The training loop takes the iteration modulo this interval, so 0 is raised to 1.
      plan.steps_per_eval = std::max(1, to_count(flag, v));
    } else if (flag == "--steps-per-report") {
      plan.steps_per_report = std::max(1, to_count(flag, v));
    } else if (flag == "--save-every") {
      plan.save_every = std::max(1, to_count(flag, v));
    } else if (flag == "--val-batches") {
      const int32_t n = to_count(flag, v);
      // Zero means all examples: the huge limit is cut down to the size of the set in
      // validation_loss.
      plan.val_examples = n <= 0 ? 1 << 30 : n;
    } else if (flag == "--adapter-path") {
      c.out_dir = v;
    } else if (flag == "-c" || flag == "--config") {
      sidecar = v;
    } else if (flag == "--num-layers") {
      plan.notes.push_back("--num-layers " + v + " is not supported; every layer is adapted");
    } else if (flag == "--seed" || flag == "--project-name") {
      // The run's initialisation and order are fixed; a project name only labels remote logs.
    } else {
      throw std::runtime_error("unknown option " + flag);
    }
  }
  if (!train) throw std::runtime_error("only training (--train) is supported");
  if (method == "dora") throw std::runtime_error("DoRA fine-tuning is not supported (use lora)");
  if (method != "lora") {
    throw std::runtime_error("--fine-tune-type " + method + " is not supported (use lora)");
  }
  if (c.model.empty()) throw std::runtime_error("--model is required");
  if (c.steps <= 0) throw std::runtime_error("--iters must be above 0");
  // Applied after the whole command line, wherever -c stood in it, so the sidecar's rank and scale
  // replace the defaults set above.
  if (!sidecar.empty()) trainer_plan_apply_yaml(read_text(sidecar), plan);
  plan.data_dir = data;
  const fs::path train_file = fs::path(data) / "train.jsonl";
  // With an error code, a path that cannot be examined counts as no regular file instead of
  // throwing a filesystem error.
  std::error_code ec;
  if (!fs::is_regular_file(train_file, ec)) {
    throw std::runtime_error("no training file " + train_file.string());
  }
  c.dataset = train_file.string();
  const fs::path valid = fs::path(data) / "valid.jsonl";
  // The validation file is optional; an empty path makes trainer_main run without validation loss.
  if (fs::is_regular_file(valid, ec)) plan.valid_path = valid.string();
  return plan;
}

// Returns 2 for a command line or sidecar that cannot be used, 1 when preparing or training fails,
// and 0 on success. Progress goes to stdout and is flushed line by line, so a program reading it
// through a pipe sees it at once; notes and errors go to stderr.
int trainer_main(const std::vector<std::string>& args) {
  TrainerPlan plan;
  try {
    plan = trainer_plan(args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "train: %s\n", e.what());
    return 2;
  }
  for (const std::string& note : plan.notes) std::fprintf(stderr, "train: %s\n", note.c_str());
  try {
    auto ctx = std::make_unique<QloraTrainCtx>();
    TrainResult result;
    std::printf("Loading pretrained model %s\n", plan.config.model.c_str());
    std::fflush(stdout);
    if (!qlora_train_prepare(plan.config, *ctx, result)) {
      std::fprintf(stderr, "train: %s: %s\n", plan.config.dataset.c_str(), result.message.c_str());
      return 1;
    }
    std::vector<TrainExample> valid;
    if (!plan.valid_path.empty()) {
      ChatJsonlDataset set;
      const TrainChatFormat chat = train_chat_format(resolve_model_dir(plan.config.model));
      // The same tokenizer, chat format and length limit as in training keep the two losses
      // comparable.
      set.load(plan.valid_path, ctx->tokenizer, chat.format, chat.generation_prompt,
               plan.config.max_seq_len, nullptr);
      valid = std::move(set.examples);
    }
    if (valid.empty()) std::fprintf(stderr, "train: no validation examples; no val loss\n");
    // Each call of the run does a single step, which leaves room between steps for the learning
    // rate, reports, validation and saving.
    TrainConfig one = plan.config;
    one.steps = 1;
    const int32_t iters = plan.config.steps;
    std::printf("Starting training..., iters: %d\n", iters);
    std::fflush(stdout);
    auto report_val = [&](int32_t it) {
      if (valid.empty()) return;
      const auto t0 = std::chrono::steady_clock::now();
      const float v = validation_loss(*ctx, valid, plan.val_examples);
      const double took =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      std::printf("Iter %d: Val loss %.3f, Val took %.3fs\n", it, static_cast<double>(v), took);
      std::fflush(stdout);
    };
    // Measured before the first step, this is the loss of the starting point, though it is
    // labelled iteration 1.
    report_val(1);
    double loss_sum = 0.0;
    int32_t loss_count = 0;
    int64_t tokens = 0;
    int64_t window_tokens = 0;
    auto window_start = std::chrono::steady_clock::now();
    for (int32_t it = 1; it <= iters; ++it) {
      // Set before each step, because the schedule can give a different rate each time; the report
      // below prints the value used last.
      ctx->adamw_config.learning_rate = static_cast<float>(trainer_plan_lr(plan, it - 1));
      // Read before the rotation below, while the example about to be trained is still at the
      // front.
      const int64_t n = static_cast<int64_t>(ctx->dataset.examples.front().tokens.size());
      {
        // The scope ends right after the step, so stderr is back and the checkpoint guard is gone
        // before any report or validation.
        QuietStderr quiet;
        GradCheckpointGuard checkpoint;
        qlora_train_run_steps(one, *ctx, result);
      }
      // The run takes example (step mod N); each call is its step 0, so the next example is
      // brought to the front.
      auto& ex = ctx->dataset.examples;
      std::rotate(ex.begin(), ex.begin() + 1, ex.end());
      loss_sum += result.loss;
      ++loss_count;
      tokens += n;
      window_tokens += n;
      // The last iteration reports too, even on a partial window: with 25 iterations and a report
      // every 10, the lines come at 10, 20 and 25, the last averaging 5 losses.
      if (it % plan.steps_per_report == 0 || it == iters) {
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - window_start).count();
        std::printf(
            "Iter %d: Train loss %.3f, Learning Rate %.3e, It/sec %.3f, Tokens/sec %.3f, "
            "Trained Tokens %lld, Peak mem %.3f GB\n",
            it, loss_sum / loss_count, static_cast<double>(ctx->adamw_config.learning_rate),
            secs > 0 ? loss_count / secs : 0.0, secs > 0 ? window_tokens / secs : 0.0,
            static_cast<long long>(tokens), peak_gb());
        std::fflush(stdout);
        // The loss, count and token window start afresh, while `tokens` keeps the total of the
        // whole run.
        loss_sum = 0.0;
        loss_count = 0;
        window_tokens = 0;
        window_start = std::chrono::steady_clock::now();
      }
      if (it % plan.steps_per_eval == 0 || it == iters) report_val(it);
      if (it % plan.save_every == 0) {
        const std::string where = save_adapter(*ctx, plan, it);
        std::printf("Iter %d: Saved adapter weights to %s.\n", it, where.c_str());
        std::fflush(stdout);
      }
    }
    std::printf("Saved final weights to %s.\n", save_adapter(*ctx, plan, 0).c_str());
    std::fflush(stdout);
  } catch (const std::exception& e) {
    // A failure may leave the adapter set active. The set belongs to the context, which was
    // destroyed on leaving the try block, so the pointer to it has to be cleared.
    lora_set_active(nullptr);
    std::fprintf(stderr, "train: error: %s\n", e.what());
    return 1;
  }
  return 0;
}

// Returns 2 for a bad command line, 1 when the fuse fails and 0 on success. Every option takes a
// value.
int fuse_main(const std::vector<std::string>& args) {
  // The adapter directory defaults to the one the trainer writes to by default, so a plain
  // training run can be fused by naming just the model.
  FuseConfig cfg{"", "adapters", "fused_model"};
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    if (i + 1 >= args.size()) {
      std::fprintf(stderr, "fuse: %s wants a value\n", flag.c_str());
      return 2;
    }
    const std::string& v = args[++i];
    if (flag == "--model") {
      cfg.base_model = v;
    } else if (flag == "--adapter-path") {
      cfg.adapter_dir = v;
    } else if (flag == "--save-path") {
      cfg.out_dir = v;
    } else {
      std::fprintf(stderr, "fuse: unknown option %s\n", flag.c_str());
      return 2;
    }
  }
  if (cfg.base_model.empty()) {
    std::fprintf(stderr, "fuse: --model is required\n");
    return 2;
  }
  std::printf("Loading pretrained model %s\n", cfg.base_model.c_str());
  std::fflush(stdout);
  const FuseResult r = fuse_lora_checkpoint(cfg);
  if (!r.ok) {
    std::fprintf(stderr, "fuse: %s\n", r.message.c_str());
    return 1;
  }
  std::printf("%s\n", r.message.c_str());
  return 0;
}

}  // namespace quon
