// Path text is handled by hand rather than through std::filesystem: ids must come out the same
// for paths written with either separator and with a drive prefix, whatever the host platform.
#include "win-tarvo-server/runtime/served_model_id.h"

#include <vector>

namespace quon {
namespace {

bool is_sep(char c) { return c == '/' || c == '\\'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Digits, "_", then anything.
bool lane(const std::string& name) {
  size_t i = 0;
  while (i < name.size() && is_digit(name[i])) ++i;
  return i > 0 && i < name.size() && name[i] == '_';
}

bool all_of(const std::string& s, bool (*pred)(char)) {
  for (char c : s)
    if (!pred(c)) return false;
  return !s.empty();
}

struct LexicalPath {
  bool rooted = false;  // a drive, a root directory or both
  std::vector<std::string> names;
  bool trailing = false;
};

LexicalPath normalise(const std::string& text) {
  LexicalPath p;
  size_t i = 0;
  if (text.size() >= 2 && text[1] == ':' &&
      ((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z'))) {
    p.rooted = true;
    i = 2;
  }
  if (i < text.size() && is_sep(text[i])) p.rooted = true;
  std::vector<std::string> raw;
  std::string cur;
  bool ended_with_sep = false;
  for (; i < text.size(); ++i) {
    if (is_sep(text[i])) {
      if (!cur.empty()) raw.push_back(cur);
      cur.clear();
      ended_with_sep = true;
    } else {
      cur += text[i];
      ended_with_sep = false;
    }
  }
  if (!cur.empty()) raw.push_back(cur);
  for (const std::string& n : raw) {
    if (n == ".") continue;
    if (n == "..") {
      if (!p.names.empty() && p.names.back() != "..") {
        p.names.pop_back();
      } else if (!p.rooted) {
        p.names.push_back(n);
      }
      continue;
    }
    p.names.push_back(n);
  }
  p.trailing = ended_with_sep && !p.names.empty();
  if (!p.rooted && p.names.empty()) p.names.push_back(".");
  return p;
}

}  // namespace

std::string served_model_id(const std::string& model_path) {
  if (model_path.empty()) return "";
  LexicalPath p = normalise(model_path);
  if (p.trailing) p.trailing = false;  // the empty name after a trailing separator
  while (!p.names.empty()) {
    const std::string& name = p.names.back();
    const std::string parent = p.names.size() >= 2 ? p.names[p.names.size() - 2] : "";
    bool skip = name == "active" || name == "snapshots" || name == "blobs" || lane(name) ||
                (name.size() >= 32 && all_of(name, is_hex)) ||
                (all_of(name, is_digit) && lane(parent));
    if (!skip) {
      size_t cut = name.rfind("--");
      return cut == std::string::npos ? name : name.substr(cut + 2);
    }
    p.names.pop_back();
  }
  return "";
}

}  // namespace quon
