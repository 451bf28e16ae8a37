// Content parts and vision prompt expansion.
#include "win-tarvo-server/media/vision_content.h"

#include <stdexcept>

namespace quon {
namespace {

// Reads a message's JSON content into an ordered list of parts and writes that list out as prompt
// text. The order carries meaning: expand_vision_prompt gives out counts by position among the
// visuals, with images and videos sharing one sequence. Counts must therefore be gathered in part
// order, not images first and videos after. image_token_positions works on token ids instead,
// finding where a given id stands.
const std::string& string_or_empty(const json::Value& v) {
  // Static, so the returned reference stays valid after the call.
  static const std::string empty;
  return v.is_string() ? v.str : empty;
}

uint64_t count_of(const VisionContent& c, ContentKind kind) {
  uint64_t n = 0;
  for (const ContentPart& p : c.parts) n += p.kind == kind ? 1 : 0;
  return n;
}

std::vector<std::string> urls_of(const VisionContent& c, ContentKind kind) {
  std::vector<std::string> out;
  for (const ContentPart& p : c.parts) {
    // Empty URLs are kept, so the list is as long as the matching count.
    if (p.kind == kind) out.push_back(p.url);
  }
  return out;
}

}  // namespace

std::string VisionContent::text() const {
  std::string out;
  for (const ContentPart& p : parts) {
    if (p.kind == ContentKind::text) out += p.text;
  }
  return out;
}

uint64_t VisionContent::image_count() const { return count_of(*this, ContentKind::image); }
uint64_t VisionContent::video_count() const { return count_of(*this, ContentKind::video); }
uint64_t VisionContent::visual_count() const { return image_count() + video_count(); }
std::vector<std::string> VisionContent::image_urls() const {
  return urls_of(*this, ContentKind::image);
}
std::vector<std::string> VisionContent::video_urls() const {
  return urls_of(*this, ContentKind::video);
}

VisionContent parse_content(const json::Value& content) {
  VisionContent out;
  if (content.is_string()) {
    // An empty string still gives one part, with empty text.
    out.parts.push_back({ContentKind::text, content.str, {}});
    return out;
  }
  if (!content.is_array()) return out;
  for (const json::Value& element : content.arr) {
    // Lookups on a non-object yield null, so such elements read as having no type.
    const std::string& type = string_or_empty(element["type"]);
    if (type == "text") {
      out.parts.push_back({ContentKind::text, string_or_empty(element["text"]), {}});
    } else if (type == "image_url") {
      // A visual without a usable URL remains a part and still takes up a count in
      // expand_vision_prompt.
      out.parts.push_back({ContentKind::image, {}, string_or_empty(element["image_url"]["url"])});
    } else if (type == "video_url") {
      out.parts.push_back({ContentKind::video, {}, string_or_empty(element["video_url"]["url"])});
    }
  }
  return out;
}

std::string expand_vision_prompt(const VisionSpec& spec, const VisionContent& content,
                                 const std::vector<int32_t>& counts) {
  // Checked before anything is written, which keeps counts[visual++] in range. Surplus counts are
  // ignored.
  if (counts.size() < content.visual_count()) {
    throw std::runtime_error("expand_vision_prompt: token_counts shorter than visual_count");
  }
  std::string out;
  size_t visual = 0;
  for (const ContentPart& p : content.parts) {
    if (p.kind == ContentKind::text) {
      out += p.text;
      continue;
    }
    // A video falls back to the image pad when the spec has no pad text for videos.
    const std::string& pad = p.kind == ContentKind::video && !spec.video_pad_token.empty()
                                 ? spec.video_pad_token
                                 : spec.image_pad_token;
    out += spec.vision_start_token;
    // Advances even for a count of zero, so later visuals keep their own counts.
    const int32_t n = counts[visual++];
    // A negative count cast to size_t would become a huge reservation, so it adds nothing here,
    // and the loop below writes no pads for it.
    out.reserve(out.size() + (n > 0 ? static_cast<size_t>(n) * pad.size() : 0) +
                spec.vision_end_token.size());
    for (int32_t i = 0; i < n; ++i) out += pad;
    out += spec.vision_end_token;
  }
  return out;
}

std::vector<int32_t> image_token_positions(const std::vector<int32_t>& ids, int32_t id) {
  std::vector<int32_t> out;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] == id) out.push_back(static_cast<int32_t>(i));
  }
  return out;
}

}  // namespace quon
