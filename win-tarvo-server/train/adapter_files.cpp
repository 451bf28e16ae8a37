// Saving and loading adapter directories.
#include "win-tarvo-server/train/adapter_files.h"

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "win-tarvo-server/foundation/json.h"
#include "win-tarvo-server/foundation/output_file.h"

namespace quon {

// Writes an adapter as a tensor file plus a JSON configuration, and reads such a directory back.
// Each tensor is named after its target with .lora_a or .lora_b appended, and loading rebuilds the
// targets from those names, not from the list in the configuration. Saving writes the tensors
// first and the configuration second, and keeps them only when both writes have succeeded.
std::string adapter_json_string(const std::string& text) {
  std::string out = "\"";
  // The unsigned type matters: as negative chars, UTF-8 bytes from 0x80 up would fall into the
  // branch for control characters instead of passing through unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

void save_lora_adapter(const LoRAState& state, const std::string& dir,
                       const std::string& base_model) {
  std::filesystem::create_directories(dir);
  OutputFiles outputs;  // a configuration that cannot be written takes back the tensor file
  std::unordered_map<std::string, mx::array> tensors;
  for (const std::string& t : state.targets) {
    // A target missing either matrix throws here, before any file is written.
    tensors.try_emplace(t + ".lora_a", state.lora_a.at(t));
    tensors.try_emplace(t + ".lora_b", state.lora_b.at(t));
  }
  const std::string file = dir + "/adapter_model.safetensors";
  mx::save_safetensors(file, tensors, {});
  OutputFiles::note(file);

  std::ostringstream alpha;
  // The stream's default of six significant digits applies: 16 is written without a decimal point,
  // and 1.2345678 becomes 1.23457.
  alpha << static_cast<double>(state.alpha);
  std::string text = "{\n";
  text += "  \"type\": \"qlora\",\n";
  text += "  \"rank\": " + std::to_string(state.rank) + ",\n";
  text += "  \"alpha\": " + alpha.str() + ",\n";
  text += "  \"base_model\": " + adapter_json_string(base_model) + ",\n";
  text += "  \"target_modules\": [";
  for (size_t i = 0; i < state.targets.size(); ++i) {
    if (i > 0) text += ", ";
    text += adapter_json_string(state.targets[i]);
  }
  text += "]\n}\n";

  write_output_file(dir + "/adapter_config.json", text, "save_lora_adapter");
  outputs.keep();
}

LoRAState load_lora_adapter(const std::string& dir) {
  LoRAState state;
  const auto loaded = mx::load_safetensors(dir + "/adapter_model.safetensors");
  const json::Value config = json::parse_file(dir + "/adapter_config.json");
  state.rank = static_cast<int32_t>(config["rank"].num);
  state.alpha = static_cast<float>(config["alpha"].num);
  for (const auto& [name, array] : loaded.first) {
    // Module names may contain dots themselves, so the split is at the last one: m.x.lora_a gives
    // m.x and lora_a.
    const size_t dot = name.rfind('.');
    const std::string module = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string suffix = dot == std::string::npos ? name : name.substr(dot + 1);
    if (suffix == "lora_a") {
      state.lora_a.try_emplace(module, array);
    } else if (suffix == "lora_b") {
      state.lora_b.try_emplace(module, array);
    }
  }
  // Targets come out in the map's order, not the saved one. A module with only its lora_a matrix
  // stays in that map but is not listed.
  for (const auto& [module, array] : state.lora_a) {
    if (state.lora_b.find(module) != state.lora_b.end()) state.targets.push_back(module);
  }
  return state;
}

}  // namespace quon
