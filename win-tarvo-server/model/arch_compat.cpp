// Architecture packs and the streaming compatibility decision.
#include "win-tarvo-server/model/arch_compat.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "win-tarvo-server/foundation/os.h"

namespace quon {

namespace fs = std::filesystem;

namespace {

// Decides how a checkpoint's tensors are named for streaming. Pack files are read line by line as
// key = value into ArchPack records, the first pack that lists the architecture fills the
// LayerLayout, and otherwise a name ending in ForCausalLM gets the built-in names. Anything else
// yields a layout marked not streamable, with a reason. Two separate helpers look after split
// checkpoints on disk, one testing for a finished shard and one for room to write. No state is
// kept, so the packs are read again on each resolution.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && blank(s[b])) ++b;
  while (e > b && blank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Needs both quotes, so a lone quote character of length 1 is returned as it is.
std::string unquote(const std::string& s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

// Cuts the value at the first '#' that stands outside double quotes.
std::string strip_comment(const std::string& v) {
  bool in_quotes = false;
  for (size_t i = 0; i < v.size(); ++i) {
    // Tracks quotes so that a '#' inside them survives: "a # b" # note gives "a # b", still
    // quoted.
    if (v[i] == '"') in_quotes = !in_quotes;
    if (v[i] == '#' && !in_quotes) return trim(v.substr(0, i));
  }
  return v;
}

}  // namespace

namespace archcompat {

// Items are trimmed, then unquoted, and empty ones dropped, so A, ,B, gives A and B. An empty text
// gives an empty list.
std::vector<std::string> split_csv(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string item = unquote(
        trim(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    if (!item.empty()) out.push_back(item);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

bool ends_with_causal_lm(const std::string& arch) {
  static const std::string kSuffix = "ForCausalLM";
  // The length test comes first because the subtraction would wrap around for a name shorter than
  // the suffix.
  return arch.size() >= kSuffix.size() &&
         arch.compare(arch.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

}  // namespace archcompat

std::string default_arch_packs_dir() {
  if (const char* dir = std::getenv("QETA_ARCH_PACKS_DIR")) return dir;
  return os::beside_exe("./arch-packs").string();
}

// Reads into a local pack and moves it out only after the final check, which keeps the caller's
// pack unchanged on failure.
bool parse_arch_pack(const std::string& path, ArchPack& pack) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  ArchPack p;
  p.path = path;
  std::string line;
  while (std::getline(in, line)) {
    line = trim(line);
    // Table headers are skipped without being remembered, so a key means the same under any
    // header.
    if (line.empty() || line[0] == '#' || line[0] == '[') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(line.substr(0, eq));
    // The comment has to go before the quotes: with a trailing note still attached, the last
    // character would not be a quote and unquote would do nothing.
    std::string value = unquote(strip_comment(trim(line.substr(eq + 1))));
    if (key == "architectures") {
      p.architectures = archcompat::split_csv(value);
    } else if (key == "layer_prefix") {
      p.layer_prefix = value;
    } else if (key == "embed") {
      p.embed = value;
    } else if (key == "final_norm") {
      p.final_norm = value;
    } else if (key == "lm_head") {
      p.lm_head = value;
    } else if (key == "tied_default") {
      p.tied_default = value == "true";
    }
  }
  // Reaching the end of the file does not set bad(), so only a real read error counts here. The
  // embed, final_norm and lm_head names may stay empty.
  if (in.bad() || p.architectures.empty() || p.layer_prefix.empty()) return false;
  pack = std::move(p);
  return true;
}

std::vector<ArchPack> discover_arch_packs(const std::string& dir) {
  std::vector<ArchPack> packs;
  std::error_code ec;
  if (dir.empty() || !fs::is_directory(dir, ec)) return packs;
  std::vector<std::string> paths;
  fs::directory_iterator it(dir, ec);
  // A failed step sets ec and ends the loop, and the paths gathered so far are still used.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().extension() == ".toml") paths.push_back(it->path().string());
  }
  // Directory order is unspecified; sorting makes the choice between two packs that claim one
  // architecture repeatable.
  std::sort(paths.begin(), paths.end());
  for (const std::string& p : paths) {
    ArchPack pack;
    if (parse_arch_pack(p, pack)) packs.push_back(std::move(pack));
  }
  return packs;
}

bool resolve_arch_from_pack(const std::string& arch, bool tie_word_embeddings,
                            const std::string& packs_dir, LayerLayout& layout) {
  // The first match wins, so with a.toml and b.toml both listing the architecture, a.toml decides.
  // The layout is written only on a match.
  for (const ArchPack& pack : discover_arch_packs(packs_dir)) {
    if (std::find(pack.architectures.begin(), pack.architectures.end(), arch) ==
        pack.architectures.end()) {
      continue;
    }
    layout.family = arch;
    layout.layer_prefix = pack.layer_prefix;
    layout.embed = pack.embed;
    layout.final_norm = pack.final_norm;
    layout.lm_head = pack.lm_head;
    // A pack can turn tying on but not off, since either source is enough.
    layout.tied = tie_word_embeddings || pack.tied_default;
    layout.streamable = true;
    layout.reason.clear();
    return true;
  }
  return false;
}

LayerLayout resolve_arch_compat(const std::string& arch, bool tie_word_embeddings,
                                const std::string& packs_dir) {
  LayerLayout layout;
  // Packs are tried first, so one can replace the built-in names even for a ForCausalLM
  // architecture.
  if (resolve_arch_from_pack(arch, tie_word_embeddings, packs_dir, layout)) return layout;
  if (archcompat::ends_with_causal_lm(arch)) {
    layout.family = "generic";
    layout.layer_prefix = "model.layers.";
    layout.embed = "model.embed_tokens";
    layout.final_norm = "model.norm";
    layout.lm_head = "lm_head";
    layout.tied = tie_word_embeddings;
    layout.streamable = true;
    return layout;
  }
  layout.family = arch;
  layout.reason = "architecture '" + arch +
                  "' is not a Llama/Mistral-family *ForCausalLM; weight streaming falls back to "
                  "resident (add a packs/<family>.toml to opt this architecture in).";
  return layout;
}

bool split_exists(const std::string& shard_path) {
  std::error_code ec;
  // The shard alone is not enough; without its marker it counts as not split.
  return fs::exists(shard_path, ec) && fs::exists(shard_path + ".done", ec);
}

void ensure_free_space(const std::string& split_dir, uint64_t bytes) {
  std::error_code ec;
  fs::create_directories(split_dir, ec);
  // A failure to create the directory is dropped here, and the space query that follows decides on
  // its own error.
  ec.clear();
  fs::space_info info = fs::space(split_dir, ec);
  // When the volume cannot be queried, the check is skipped rather than reported as lack of space.
  if (ec) return;
  constexpr uint64_t kMargin = 64ull << 20;
  // A request near the top of the range must not wrap around into a small one.
  uint64_t need = bytes > UINT64_MAX - kMargin ? UINT64_MAX : bytes + kMargin;
  uint64_t avail = static_cast<uint64_t>(info.available);
  if (avail < need) {
    char msg[512];
    std::snprintf(msg, sizeof msg, "checkpoint split needs %.6f GB but only %.6f GB free on ",
                  static_cast<double>(need) / 1e9, static_cast<double>(avail) / 1e9);
    // The directory is appended outside the fixed buffer, so a long path is not cut off.
    throw std::runtime_error(msg + split_dir);
  }
}

}  // namespace quon
