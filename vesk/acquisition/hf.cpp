// Model references; see hf.h.
#include "vesk/acquisition/hf.h"

#include <cstdio>
#include <vector>

#include "vesk/util/utf8.h"

namespace vesk::acquisition {
namespace hf {
namespace {
// Makes a segment visible in an error message. Iterating as unsigned char keeps bytes of 0x80 and
// above out of the control range, so UTF-8 text passes through unchanged.
std::string quote_segment(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u{%x}", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}
}  // namespace

std::string HfRefError::display() const {
  switch (kind) {
    case Kind::Empty:
      return "empty reference";
    case Kind::MissingRepo:
      return "missing repo — need at least publisher/repo";
    case Kind::EmptySegment:
      return "empty path segment (leading/trailing/double slash)";
    case Kind::UnsafeSegment:
      return "unsafe path segment: " + quote_segment(segment);
  }
  return {};
}

std::string repo_id(const HfRef& ref) { return ref.publisher + "/" + ref.repo; }

std::optional<std::string> target_path(const HfRef& ref) {
  if (!ref.file) return std::nullopt;
  if (!ref.subdir) return *ref.file;
  return *ref.subdir + "/" + *ref.file;
}

std::string path_for(const HfRef& ref, std::string_view name) {
  if (ref.subdir) return *ref.subdir + "/" + std::string(name);
  return std::string(name);
}
}  // namespace hf

namespace hf_parse {
// Only the text after the last dot counts: "a.tar.gz" is tested as gz, and "model." is refused for
// its empty extension.
bool is_artifact_file(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return false;
  std::string ext(name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view ok : {"pt", "bin", "mlx", "npz", "gguf", "json", "safetensors"})
    if (ext == ok) return true;
  return false;
}

std::expected<hf::HfRef, hf::HfRefError> parse_ref(std::string_view text) {
  using E = hf::HfRefError;
  text = util::trim_white_space(text);
  if (text.empty()) return std::unexpected(E{E::Kind::Empty, {}});
  std::vector<std::string_view> segs;
  // Empty pieces are kept, so "a//b" yields three segments and a trailing slash yields an empty
  // last one; the next loop reports them.
  for (std::size_t pos = 0;;) {
    const auto slash = text.find('/', pos);
    segs.push_back(text.substr(pos, slash == text.npos ? text.npos : slash - pos));
    if (slash == text.npos) break;
    pos = slash + 1;
  }
  // Segments are checked left to right before the count, so a lone ".." is reported as unsafe, not
  // as a missing repo. Dot segments and backslashes are refused because the parts are later joined
  // into paths.
  for (std::string_view s : segs) {
    if (s == "." || s == "..") return std::unexpected(E{E::Kind::UnsafeSegment, std::string(s)});
    if (s.empty()) return std::unexpected(E{E::Kind::EmptySegment, {}});
    if (s.find('\\') != s.npos) return std::unexpected(E{E::Kind::UnsafeSegment, std::string(s)});
  }
  if (segs.size() == 1) return std::unexpected(E{E::Kind::MissingRepo, {}});
  hf::HfRef ref{std::string(segs[0]), std::string(segs[1]), std::nullopt, std::nullopt};
  // Two segments are publisher and repo whatever they look like: in "org/model.bin" the repo is
  // model.bin and there is no file.
  if (segs.size() == 2) return ref;
  std::size_t end = segs.size();
  if (is_artifact_file(segs.back())) {
    ref.file = std::string(segs.back());
    --end;
  }
  // What lies between repo and file becomes the subdir. For "org/model/q4/a/x.gguf" end drops from
  // 5 to 4 and segments 2 and 3 give "q4/a"; for "org/model/x.gguf" end is 2 and subdir stays
  // empty.
  if (end > 2) {
    std::string sub;
    for (std::size_t i = 2; i < end; ++i) {
      if (i > 2) sub += '/';
      sub += segs[i];
    }
    ref.subdir = std::move(sub);
  }
  return ref;
}
}  // namespace hf_parse

}  // namespace vesk::acquisition
