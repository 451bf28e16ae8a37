// Model display names.
#include "vesk/util/model_name.h"

#include <cctype>
#include <optional>
#include <vector>

namespace vesk::util::model_name {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is required: std::tolower is undefined for negative values other
  // than EOF, which a plain char may hold for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// True for an empty view, so callers rule that case out where it matters.
bool all_of(std::string_view s, int (*pred)(int)) {
  for (char c : s)
    if (!pred(static_cast<unsigned char>(c))) return false;
  return true;
}

bool skipped(std::string_view c) {
  if (c.empty() || c == "blobs" || c == "active" || c == "snapshots") return true;
  if (all_of(c, &isdigit)) return true;
  // Digits before the first underscore mark a skipped component: "12_abc" goes, while "_abc" stays
  // because u must be above 0.
  if (const auto u = c.find('_');
      u != std::string_view::npos && u > 0 && all_of(c.substr(0, u), &isdigit))
    return true;
  // From 32 characters up, an all-hex name counts as a hash; a shorter one such as "deadbeef" is
  // kept.
  if (c.size() > 31 && all_of(c, &isxdigit)) return true;
  if (lower(c.substr(0, std::min<std::size_t>(6, c.size()))) == "mmproj") return true;
  return false;
}

// Returns a view into `id`, valid only as long as the caller's text. The tests run in order and
// the first hit wins, so "served:/Volumes/ext" is cut at the marker to "/Volumes/ext".
std::optional<std::string_view> locate_path(std::string_view id) {
  if (!id.empty() && (id.front() == '/' || id.front() == '~')) return id;
  if (const auto dd = id.find("//"); dd != std::string_view::npos) {
    const std::string_view after = id.substr(dd + 2);
    if (!after.empty() && (after.front() == '/' || after.front() == '~')) return after;
  }
  for (std::string_view marker : {"/Users/", "/Volumes/", "/.vesk-raziduvo", "/.ruvo-raziduvo"})
    if (const auto p = id.find(marker); p != std::string_view::npos) return id.substr(p);
  if (const auto t = id.find('~'); t != std::string_view::npos) return id.substr(t);
  if (const auto s = id.find('/');
      s != std::string_view::npos && s + 1 < id.size() && (id[s + 1] == '/' || id[s + 1] == '~'))
    return id.substr(s + 1);
  return std::nullopt;
}

}  // namespace

bool is_packaging(std::string_view word) {
  if (word.empty()) return false;
  const std::string w = lower(word);
  if (w == "textonly" || w == "gguf" || w == "27b" || w == "mlx") return true;
  if (w.size() >= 3 && w.ends_with("bit")) return true;
  return w.size() >= 2 && w[0] == 'q' && std::isdigit(static_cast<unsigned char>(w[1]));
}

std::string chrome_label(std::string_view name) {
  const std::string l = lower(name);
  if (l.find("qwen3.8") == std::string::npos || l.find("27b") == std::string::npos)
    return std::string(name);
  std::string_view rest = name;
  // The suffix goes before the split, otherwise "Chat.gguf" would stay one word and show its
  // extension.
  if (rest.ends_with(".gguf")) rest.remove_suffix(5);
  std::vector<std::string_view> words;
  while (true) {
    const auto d = rest.find('-');
    words.push_back(rest.substr(0, d));
    if (d == std::string_view::npos) break;
    rest.remove_prefix(d + 1);
  }
  std::size_t from = 0;
  for (std::size_t i = 0; i < words.size(); ++i)
    if (lower(words[i]) == "qwen3.8") {
      from = i + 1;
      break;
    }
  std::string tail;
  // "Qwen3.8-27B-Chat-8bit" starts after the family word, drops "27B" and "8bit", and leaves
  // "Chat".
  for (std::size_t i = from; i < words.size(); ++i) {
    if (words[i].empty() || is_packaging(words[i])) continue;
    if (!tail.empty()) tail += '-';
    tail += words[i];
  }
  return tail.empty() ? "Qwen 3.8 27B" : "Qwen 3.8 27B " + tail;
}

std::string display(std::string_view id) {
  auto path = locate_path(id);
  if (!path) return chrome_label(id);
  std::string_view p = *path;
  std::string_view trimmed = p;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  // The untrimmed path is the fallback: for "/blobs/123" the walk skips every component, and the
  // whole text is shown.
  std::string_view chosen = p;
  std::string_view walk = trimmed;
  while (true) {
    const auto slash = walk.rfind('/');
    const std::string_view comp = slash == std::string_view::npos ? walk : walk.substr(slash + 1);
    if (!skipped(comp)) {
      chosen = comp;
      break;
    }
    if (slash == std::string_view::npos) break;
    walk = walk.substr(0, slash);
  }
  // "models--mlx-community--Llama-3-8B" is cut after the last "--", leaving "Llama-3-8B".
  if (const auto dd = chosen.rfind("--"); dd != std::string_view::npos)
    chosen = chosen.substr(dd + 2);
  return chrome_label(chosen);
}

}  // namespace vesk::util::model_name
