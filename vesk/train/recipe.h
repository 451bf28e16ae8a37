// The training recipe: one fine-tuning job as the TOML file `recipe.toml` holds it (also any
// file `train run --config` names, and the `recipe` table of a run record).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vesk/util/error.h"
#include "vesk/util/record/record.h"

namespace vesk::train {

// A signed layer count; -1 means all layers. Read from an integer or the text "all".
struct NumLayers {
  std::int32_t count = 0;
  bool operator==(const NumLayers&) const = default;
};

namespace recipe::model {
inline std::string default_source() { return "on-device"; }
inline std::string default_method() { return "lora"; }
}  // namespace recipe::model

namespace recipe::dataset {
inline std::string default_source() { return "local"; }
inline std::string default_train_split() { return "train"; }
inline std::string default_eval_split() { return "valid"; }
inline std::string default_format() { return "chat-jsonl"; }
}  // namespace recipe::dataset

namespace recipe::params {
inline std::string default_optimizer() { return "adamw"; }
inline std::string default_lr_schedule() { return "constant"; }
inline std::string default_lora_variant() { return "lora"; }
std::vector<std::string> default_lora_keys();
}  // namespace recipe::params

struct ModelSection {
  std::string id;
  std::string source = recipe::model::default_source();
  std::string method = recipe::model::default_method();
  bool operator==(const ModelSection&) const = default;
  static void describe(record::Fields<ModelSection>& f);
};

struct DatasetSection {
  std::string id;
  std::string path;
  std::string source = recipe::dataset::default_source();
  std::string train_split = recipe::dataset::default_train_split();
  std::string eval_split = recipe::dataset::default_eval_split();
  std::string target_format = recipe::dataset::default_format();
  std::optional<double> split_start;
  std::optional<double> split_end;
  bool streaming = false;
  bool operator==(const DatasetSection&) const = default;
  static void describe(record::Fields<DatasetSection>& f);
};

// The [params] table, 25 keys in writing order; the five optional ones are left out while unset.
struct ParamsSection {
  std::optional<std::string> project;
  std::uint32_t max_steps = 60;
  bool use_epochs = false;
  std::optional<std::uint32_t> epochs;
  std::uint32_t context_length = 2048;
  double learning_rate = 0.0002;
  std::uint32_t batch_size = 1;
  std::uint32_t grad_accumulation = 1;
  std::uint32_t lora_rank = 16;
  std::uint32_t lora_alpha = 32;
  double lora_dropout = 0.05;
  std::vector<std::string> lora_keys = recipe::params::default_lora_keys();
  std::string optimizer = recipe::params::default_optimizer();
  bool mask_prompt = false;
  std::uint32_t steps_per_eval = 200;
  std::optional<NumLayers> num_layers;
  std::uint32_t seed = 3407;
  std::optional<std::uint32_t> save_every;
  std::optional<std::uint32_t> steps_per_report;
  std::string lr_schedule = recipe::params::default_lr_schedule();
  std::uint32_t warmup_steps = 0;
  bool grad_checkpointing = false;
  bool packing = false;
  std::string lora_variant = recipe::params::default_lora_variant();
  bool loftq = false;
  bool operator==(const ParamsSection&) const = default;
  static void describe(record::Fields<ParamsSection>& f);
};

struct RunSection {
  std::string adapter_dir;
  // `adapter_dir` as written when not empty, else the default adapter directory.
  std::filesystem::path resolved_adapter_dir() const;
  bool operator==(const RunSection&) const = default;
  static void describe(record::Fields<RunSection>& f);
};

struct TrainRecipe {
  ModelSection model;
  DatasetSection dataset;
  ParamsSection params;
  RunSection run;
  bool operator==(const TrainRecipe&) const = default;
  static void describe(record::Fields<TrainRecipe>& f);
};

namespace recipe::num_layers {
// The texts of the `num_layers` reader's two refusals.
std::string bad_text_message(const std::string& text);
inline constexpr const char* kNoVariant = "data did not match any variant of untagged enum Raw";
}  // namespace recipe::num_layers

namespace recipe::io {
// The recipe as TOML text in the writer's layout.
std::expected<std::string, std::string> to_toml(const TrainRecipe& recipe);
// A recipe from TOML text; the error is the reader's text (line, column, reason).
std::expected<TrainRecipe, std::string> from_toml(std::string_view text);

// The whole file as UTF-8; the error text is the system's ("... (os error 2)") or the UTF-8
// refusal. `missing` tells a file that is not there.
struct ReadFailure {
  std::string text;
  bool missing = false;
};
std::expected<std::string, ReadFailure> read_text(const std::filesystem::path& path);
// "{message} (os error {n})".
std::string os_error_text(const std::error_code& ec);

// Strict: the file must exist and read cleanly.
Result<TrainRecipe> load(const std::filesystem::path& path);
// As `load`, but a missing file (or missing directory) is the default recipe.
Result<TrainRecipe> load_or_default(const std::filesystem::path& path);
// Writes the recipe atomically in the writer's layout.
Result<void> save(const std::filesystem::path& path, const TrainRecipe& recipe);
}  // namespace recipe::io

}  // namespace vesk::train

// The codec of the recipe's layer count.
namespace vesk::record::detail {
template <>
struct Codec<vesk::train::NumLayers> {
  bool read(const Node& n, vesk::train::NumLayers& v, Ctx& ctx) const;
  bool write(const vesk::train::NumLayers& v, TomlItem& out, std::string&) const {
    out.kind = TomlItem::Kind::value;
    out.value = std::to_string(v.count);
    return true;
  }
};
}  // namespace vesk::record::detail
