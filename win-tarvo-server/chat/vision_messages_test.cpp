// The vision expansion of chat messages with real PNG images made in the test: which messages
// count as media, the expanded copy (placeholders in place, roles and other members kept),
// the payload in message order, and the messages of refused images.
#include "win-tarvo-server/chat/vision_messages.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "win-tarvo-server/media/testdata/image_fixture.h"

namespace quon {
namespace {

// The pad counts expected in these tests, such as 391 for a 640x480 image, are those of this spec.
const VisionSpec& qwen() { return VisionRegistry::instance().get("qwen2_5_vl"); }

// Spells out the text that one image with n vision tokens leaves in the prompt; for n = 2 that is
// the start marker, two pad markers and the end marker.
std::string placeholder(int n) {
  std::string s = "<|vision_start|>";
  for (int i = 0; i < n; ++i) s += "<|image_pad|>";
  return s + "<|vision_end|>";
}

// The colour plays no part in the expectations; the pad counts follow from the width and height.
std::string png_uri(int w, int h) {
  return testimg::data_uri(testimg::solid_png(w, h, {120, 60, 30, 255}));
}

// The URL goes into the JSON text unescaped, so it must not contain quotes or backslashes. Base64
// data URLs meet that.
std::string image_part(const std::string& url) {
  return R"({"type":"image_url","image_url":{"url":")" + url + R"("}})";
}

// Unescaped as well: the text must be valid inside a JSON string as it stands.
std::string text_part(const std::string& text) {
  return R"({"type":"text","text":")" + text + R"("})";
}

// Each row pairs a JSON text with the expected answer. The rows go from contents that do not count
// (no array, strings, text parts) to elements that count just because they are not recognisably
// text, and the last one puts the image in the second message, so a check of the first message
// alone would fail.
TEST(HasMediaContent, WhatCountsAsMedia) {
  struct Case {
    std::string messages;
    bool media;
  };
  const std::vector<Case> cases = {
      {R"({"role":"user","content":[{"type":"image_url"}]})", false},  // not an array
      {"[]", false},
      {R"([{"role":"user","content":"data:image/png;base64,AAAA"}])", false},
      {R"([{"role":"user","content":[{"type":"text","text":"a"}]}])", false},
      {R"([{"role":"user","content":[{"type":"text","text":"a"},{"type":"image_url"}]}])", true},
      {R"([{"role":"user","content":[{"type":"video_url"}]}])", true},
      {R"([{"role":"user","content":[{"type":"input_audio"}]}])", true},
      {R"([{"role":"user","content":[{"text":"no type"}]}])", true},
      {R"([{"role":"user","content":["a string element"]}])", true},
      {R"([{"role":"user","content":[{"type":7}]}])", true},
      {R"([{"role":"user","content":"x"},{"role":"user","content":[{"type":"image_url"}]}])",
       true},
  };
  for (const Case& c : cases) {
    // Prints the JSON of the failing row, which the comparison of two booleans would not show.
    SCOPED_TRACE(c.messages);
    EXPECT_EQ(has_media_content(json::parse(c.messages)), c.media);
  }
}

// A data URL inside a string content is ordinary text, so it is neither decoded nor counted as an
// image.
TEST(ProcessVisionMessages, StringContentsGiveNoPayload) {
  const json::Value messages = json::parse(
      R"([{"role":"user","content":"look: )" + png_uri(1, 1) + R"("}])");
  // Starts from a value that is not null, so the check below proves that the call itself cleared
  // it.
  json::Value out = json::parse("123");
  EXPECT_FALSE(process_vision_messages(messages, qwen(), out).has_value());
  EXPECT_TRUE(out.is_null());
  // An object in place of the message array holds no messages to walk, even though it has an array
  // under "content".
  EXPECT_FALSE(process_vision_messages(json::parse(R"({"content":[]})"), qwen(), out));
  EXPECT_TRUE(out.is_null());
}

// The result is empty because there is no image, yet out is filled: the array ["a", "b"] has
// become the string "ab" with nothing put between the parts.
TEST(ProcessVisionMessages, TextOnlyArraysGiveNoPayloadButAreJoined) {
  const json::Value messages = json::parse(
      "[{\"role\":\"user\",\"content\":[" + text_part("a") + "," + text_part("b") + "]}]");
  json::Value out;
  EXPECT_FALSE(process_vision_messages(messages, qwen(), out).has_value());
  ASSERT_TRUE(out.is_array());
  EXPECT_EQ(out[0]["content"].str, "ab");
}

// 640x480 is brought to multiples of 28 pixels: 640 / 28 is about 22.9 and gives 23 cells (644),
// 480 / 28 is about 17.1 and gives 17 cells (476). One pad per cell makes 23 * 17 = 391.
TEST(ProcessVisionMessages, TheWorkedExample) {
  const json::Value messages = json::parse("[{\"role\":\"user\",\"content\":[" +
                                           text_part("What is this?") + "," +
                                           image_part(png_uri(640, 480)) + "]}]");
  json::Value out;
  std::optional<VisionForwardData> data = process_vision_messages(messages, qwen(), out);
  ASSERT_TRUE(data.has_value());
  ASSERT_EQ(data->images.size(), 1u);
  EXPECT_EQ(data->token_counts, std::vector<int32_t>{391});
  // The payload keeps the size the image was sent with next to the resized one.
  EXPECT_EQ(data->images[0].width, 640);
  EXPECT_EQ(data->images[0].resized_width, 644);
  EXPECT_EQ(data->images[0].resized_height, 476);
  ASSERT_EQ(out.arr.size(), 1u);
  EXPECT_EQ(out[0]["role"].str, "user");
  EXPECT_EQ(out[0]["content"].str, "What is this?" + placeholder(391));
}

// Covers order and placement together. The 70x70 image is 2.5 cells of 28 pixels a side, rounded
// up to 3, hence 9 pads; the 1x1 image still gets 4. The two counts differ, so swapped images
// would be noticed, and the string message between them shows that the payload skips messages
// without images.
TEST(ProcessVisionMessages, ImagesOfSeveralMessagesInOrderAndInPlace) {
  const std::string m1 = "{\"role\":\"user\",\"content\":[" + text_part("first ") + "," +
                         image_part(png_uri(70, 70)) + "," + text_part(" after") + "]}";
  const std::string m2 = R"({"role":"assistant","content":"seen"})";
  const std::string m3 = "{\"role\":\"user\",\"content\":[" + image_part(png_uri(1, 1)) + "]}";
  // The unknown part carries a "text" member on purpose: its type decides, so "z" must not reach
  // the joined text.
  const std::string m4 = "{\"role\":\"user\",\"content\":[" + text_part("x") + "," +
                         text_part("y") + R"(,{"type":"mystery","text":"z"}]})";
  // Has no role and a null content beside its tool calls, which checks the empty role and the
  // unchanged copying of the other members.
  const std::string m5 =
      R"({"content":null,"tool_calls":[{"id":"c1","function":{"name":"f","arguments":"{}"}}]})";
  const json::Value messages = json::parse("[" + m1 + "," + m2 + "," + m3 + "," + m4 + "," +
                                           m5 + R"(,{"role":"tool","tool_call_id":"c1"}])");
  json::Value out;
  std::optional<VisionForwardData> data = process_vision_messages(messages, qwen(), out);
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(data->token_counts, (std::vector<int32_t>{9, 4}));
  ASSERT_EQ(data->images.size(), 2u);
  EXPECT_EQ(data->images[0].width, 70);
  EXPECT_EQ(data->images[1].width, 1);
  ASSERT_EQ(out.arr.size(), 6u);
  EXPECT_EQ(out[0]["content"].str, "first " + placeholder(9) + " after");
  EXPECT_EQ(out[1]["content"].str, "seen");
  EXPECT_EQ(out[2]["content"].str, placeholder(4));
  EXPECT_EQ(out[3]["content"].str, "xy");  // the unknown part leaves no trace
  EXPECT_TRUE(out[4]["role"].is_string());
  EXPECT_EQ(out[4]["role"].str, "");
  EXPECT_TRUE(out[4]["content"].is_null());
  EXPECT_EQ(out[4]["tool_calls"][0]["function"]["name"].str, "f");
  EXPECT_EQ(out[5]["tool_call_id"].str, "c1");
  // Looks at the member map itself, since reading a missing member could not tell an absent
  // content from a null one.
  EXPECT_EQ(out[5].obj.count("content"), 0u);
}

// The expansion validates image parts only, so this video, whose URL is not even a data: URL,
// vanishes without an error. Refusing videos is the work of refuse_unserved_media, a separate
// call.
TEST(ProcessVisionMessages, VideosWithoutImagesAreDropped) {
  const std::string video = R"({"type":"video_url","video_url":{"url":"x,AAAA"}})";
  json::Value out;
  const json::Value only_video = json::parse(
      "[{\"role\":\"user\",\"content\":[" + text_part("t") + "," + video + "]}]");
  EXPECT_FALSE(process_vision_messages(only_video, qwen(), out).has_value());
  EXPECT_EQ(out[0]["content"].str, "t");
}

// Every refused image names its part and says why in the sender's words.
TEST(ProcessVisionMessages, RefusedImagesRaiseAndLeaveTheOutputAlone) {
  // Half of a real PNG is still recognised as an image but cannot be decoded to the end, which
  // leads to the "damaged" reason and not to the "not a PNG" one.
  const std::vector<uint8_t> png = testimg::solid_png(64, 48, {1, 2, 3, 255});
  const std::string truncated =
      testimg::data_uri(std::vector<uint8_t>(png.begin(), png.begin() + png.size() / 2));
  struct Case {
    std::string content;
    std::string message;
  };
  // The rows follow the order of the checks: the shape of image_url, an empty URL, the scheme,
  // then what the decoder finds. "@@@@" does follow a comma but has no character of the base64
  // alphabet, so it decodes to nothing and shares its reason with the URL that has no comma.
  const std::vector<Case> cases = {
      {R"([{"type":"image_url","image_url":")" + png_uri(1, 1) + R"("}])",
       "messages[1].content[0]: image_url must be an object with a \"url\" member"},
      {"[" + image_part("") + "]",
       "messages[1].content[0]: the image URL is empty; only data: URLs are accepted"},
      {"[" + text_part("a") + "," + image_part("http://127.0.0.1/a.png") + "]",
       "messages[1].content[1]: only data: URLs are accepted"},
      {"[" + image_part("data:image/png;base64,@@@@") + "]",
       "messages[1].content[0]: the data: URL holds no base64 image data"},
      {"[" + image_part("data:image/png;base64") + "]",
       "messages[1].content[0]: the data: URL holds no base64 image data"},
      {"[" + image_part("data:image/png;base64,aGVsbG8gd29ybGQh") + "]",
       "messages[1].content[0]: not a PNG, JPEG, GIF or WebP image"},
      {"[" + image_part(truncated) + "]",
       "messages[1].content[0]: the image data is damaged or truncated"},
      {"[" + image_part("data:image/png;base64,iVBORw0KGgo-_w==") + "]",
       "messages[1].content[0]: the data: URL's base64 is not valid (\"-\" and \"_\" are "
       "URL-safe base64, not standard base64)"},
      // The media type before the comma may hold a "-".
      {"[" + image_part("data:image/x-png;base64,aGVsbG8gd29ybGQh") + "]",
       "messages[1].content[0]: not a PNG, JPEG, GIF or WebP image"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The harmless first message moves the faulty one to index 1, so the expected names prove that
    // the message index is counted.
    const json::Value messages =
        json::parse(R"([{"role":"user","content":"ok"},{"role":"user","content":)" + c.content +
                    "}]");
    // A recognisable value, to show after the throw that out was not written.
    json::Value out = json::parse(R"("untouched")");
    try {
      process_vision_messages(messages, qwen(), out);
      // Without this line a call that does not throw could pass as long as out kept its value.
      ADD_FAILURE() << "no error";
    } catch (const VisionPartError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
      // The param is everything before the first colon of the message; part names contain no colon
      // themselves.
      EXPECT_EQ(e.param(), c.message.substr(0, c.message.find(':')));
    }
    EXPECT_EQ(out.str, "untouched");
  }
}

// Parts the model cannot take are refused by name before anything is decoded.
TEST(RefuseUnservedMedia, ImagesForTextModelsAndVideoForAll) {
  const std::string video = R"({"type":"video_url","video_url":{"url":"data:x,AAAA"}})";
  const json::Value with_image =
      json::parse(R"([{"role":"user","content":"ok"},{"role":"user",)"
                  R"("content":[)" +
                  text_part("t") + "," + image_part(png_uri(1, 1)) + "]}]");
  // "x" is no readable image URL. The expected messages speak of the kinds of part alone, which
  // shows that the URL is not examined at this stage.
  const json::Value with_video =
      json::parse(R"([{"role":"user","content":[)" + image_part("x") + "," + video + "]}]");
  EXPECT_NO_THROW(refuse_unserved_media(with_image, true));
  // Turns both outcomes into text, so one comparison covers whether the call threw and what it
  // said.
  auto message = [](const json::Value& m, bool images) {
    try {
      refuse_unserved_media(m, images);
    } catch (const VisionPartError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(message(with_image, false),
            "messages[1].content[1]: the model takes no images or video");
  // With images allowed, the walk passes the image at index 0 and stops at the video; without
  // them, the next check expects it to stop at the image.
  EXPECT_EQ(message(with_video, true), "messages[0].content[1]: the model takes no video");
  EXPECT_EQ(message(with_video, false),
            "messages[0].content[0]: the model takes no images or video");
  EXPECT_NO_THROW(refuse_unserved_media(json::parse(R"([{"role":"user","content":"x"}])"), false));
}

}  // namespace
}  // namespace quon
