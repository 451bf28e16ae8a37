// Content parts and prompt expansion: what each kind of "content" value gives, the padding of
// visuals with their counts, and the refusal of fewer counts than visuals.
#include "win-tarvo-server/media/vision_content.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace quon {
namespace {

// Feeds JSON text through parse_content and compares the parts, then compares
// expand_vision_prompt's output with whole strings built for the qwen2_5_vl spec. The cases sit in
// tables, and SCOPED_TRACE prints the JSON of the one that fails. image_token_positions is checked
// on its own with short id lists.
const VisionSpec& qwen() { return VisionRegistry::instance().get("qwen2_5_vl"); }

// The pad text is spelled out instead of taken from the spec, so a change to the spec's image pad
// fails these tests.
std::string pads(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "<|image_pad|>";
  return s;
}

TEST(ParseContent, EachKindOfContent) {
  // kinds fixes both the number of parts and their order; the size of image_urls doubles as the
  // expected image count.
  struct Case {
    const char* content;
    std::vector<ContentKind> kinds;
    std::string text;
    std::vector<std::string> image_urls;
  };
  // Non-array values come first, among them a lone text object, which gives no parts. Then come
  // arrays with elements to skip, and images whose URL is out of reach or a number: these stay as
  // parts with an empty URL. In the last row the second text part has no "text" member, so two
  // text kinds still join to "a".
  const std::vector<Case> cases = {
      {R"("just text")", {ContentKind::text}, "just text", {}},
      {"[]", {}, "", {}},
      {"null", {}, "", {}},
      {"3", {}, "", {}},
      {R"({"type":"text","text":"x"})", {}, "", {}},
      {R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])",
       {ContentKind::text, ContentKind::text},
       "ab",
       {}},
      {R"([{"type":"audio","text":"a"},{"text":"b"},"c",{"type":"text","text":"d"}])",
       {ContentKind::text},
       "d",
       {}},
      {R"([{"type":"image_url","image_url":"data:x,AAAA"}])", {ContentKind::image}, "", {""}},
      {R"([{"type":"image_url","image_url":{"url":7}}])", {ContentKind::image}, "", {""}},
      {R"([{"type":"text","text":"a"},{"type":"image_url","image_url":{"url":"u1"}},)"
       R"({"type":"video_url","video_url":{"url":"v1"}},{"type":"text"}])",
       {ContentKind::text, ContentKind::image, ContentKind::video, ContentKind::text},
       "a",
       {"u1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    const VisionContent v = parse_content(json::parse(c.content));
    std::vector<ContentKind> kinds;
    for (const ContentPart& p : v.parts) kinds.push_back(p.kind);
    EXPECT_EQ(kinds, c.kinds);
    EXPECT_EQ(v.text(), c.text);
    EXPECT_EQ(v.image_urls(), c.image_urls);
    EXPECT_EQ(v.image_count(), c.image_urls.size());
  }
  // The video comes before the image here, and each list still holds only its own kind.
  const VisionContent mixed = parse_content(json::parse(
      R"([{"type":"video_url","video_url":{"url":"v1"}},{"type":"image_url","image_url":{"url":"u"}}])"));
  EXPECT_EQ(mixed.video_count(), 1u);
  EXPECT_EQ(mixed.visual_count(), 2u);
  EXPECT_EQ(mixed.video_urls(), std::vector<std::string>{"v1"});
}

TEST(ExpandVisionPrompt, VisualsBecomeTheirPlaceholders) {
  const char* image = R"({"type":"image_url","image_url":{"url":"u"}})";
  const char* video = R"({"type":"video_url","video_url":{"url":"v"}})";
  const std::string a = R"({"type":"text","text":"A"})";
  const std::string b = R"({"type":"text","text":"B"})";
  struct Case {
    std::string content;
    std::vector<int32_t> counts;
    std::string expected;
  };
  // Counts of 0 and -2 both leave just the start and end texts. With {5, 7} for one image, the 7
  // is left unused. The video row expects image pads, so it also covers the fallback for a spec
  // without a video pad.
  const std::vector<Case> cases = {
      {R"("plain")", {}, "plain"},
      {"[" + a + "," + image + "," + b + "]", {3},
       "A<|vision_start|>" + pads(3) + "<|vision_end|>B"},
      {"[" + std::string(image) + "]", {0}, "<|vision_start|><|vision_end|>"},
      {"[" + std::string(image) + "]", {-2}, "<|vision_start|><|vision_end|>"},
      {"[" + std::string(image) + "]", {5, 7}, "<|vision_start|>" + pads(5) + "<|vision_end|>"},
      {"[" + std::string(video) + "]", {2}, "<|vision_start|>" + pads(2) + "<|vision_end|>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(expand_vision_prompt(qwen(), parse_content(json::parse(c.content)), c.counts),
              c.expected);
  }
  // A copy, because the registry hands out a const reference; the video pad set here stays out of
  // the other tests.
  VisionSpec with_video = qwen();
  with_video.video_pad_token = "<|video_pad|>";
  EXPECT_EQ(expand_vision_prompt(with_video, parse_content(json::parse(std::string("[") + video +
                                                                      "]")),
                                 {2}),
            "<|vision_start|><|video_pad|><|video_pad|><|vision_end|>");
}

TEST(ExpandVisionPrompt, FewerCountsThanVisualsFail) {
  const json::Value both = json::parse(
      R"([{"type":"image_url","image_url":{"url":"u"}},{"type":"video_url","video_url":{"url":"v"}}])");
  // Two visuals against no count and against one. The second case shows that the video is counted
  // along with the image, since one count would do for the image alone.
  for (const std::vector<int32_t>& counts : {std::vector<int32_t>{}, std::vector<int32_t>{4}}) {
    try {
      expand_vision_prompt(qwen(), parse_content(both), counts);
      // Reached only when nothing was thrown; it records the failure and lets the loop go on to
      // the next counts.
      ADD_FAILURE() << counts.size();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "expand_vision_prompt: token_counts shorter than visual_count");
    }
  }
}

TEST(ImageTokenPositions, EveryIndexOfTheId) {
  // Positions count from zero, so the second and fourth ids are reported as 1 and 3.
  EXPECT_EQ(image_token_positions({1, 151655, 2, 151655}, 151655), (std::vector<int32_t>{1, 3}));
  EXPECT_TRUE(image_token_positions({1, 2}, 151655).empty());
}

}  // namespace
}  // namespace quon
