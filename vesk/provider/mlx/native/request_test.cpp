// The local chat request body byte for byte, its settings rules and the weight-streaming member.
#include "vesk/provider/mlx/native/request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>

#include "testkit/scoped_env.h"
#include "vesk/model_catalog/catalog.h"
#include "vesk/weight_stream/weight_stream.h"

namespace vesk::provider::mlx_native {
namespace {

using json = nlohmann::json;

using Env = testkit::ScopedEnv;

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Sampling settings and the tool choice are shared by the whole process. The fixture saves both
// before a test and puts them back afterwards, which googletest does even when an assertion fails,
// so a test may set them freely.
class Body : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = provider::sampling::snapshot();
    saved_choice_ = tool_choice::get();
  }
  void TearDown() override {
    provider::sampling::set(saved_);
    tool_choice::set(saved_choice_);
  }
  SamplingConfig saved_;
  ToolChoice saved_choice_;
};

TEST_F(Body, ByteExactWithEveryMember) {
  Env thinking("VESK_MLX_ENABLE_THINKING", " Yes ");
  // None of these three values is exact in binary, so the expected text shows the float's own
  // digits after widening: 0.7f is written as 0.699999988079071, not 0.7.
  provider::sampling::set(
      SamplingConfig{.temperature = 0.7f, .top_p = 0.9f, .repetition_penalty = 1.1f});
  json messages = json::array({{{"role", "user"}, {"content", "hi"}}});
  json tools = json::array({{{"type", "function"},
                             {"function",
                              {{"name", "read"},
                               {"description", "Read a file"},
                               {"parameters", {{"type", "object"}}}}}}});
  // The limit of 8192 comes out unchanged only while the catalogue holds no lower one for "m".
  // Likewise the expected text has no weight_stream member, which needs a run in which no
  // installed source gives a value for this model.
  json body = request::build_request_body("m", messages, 8192, tools, std::string("s1"),
                                          ToolChoice{ToolChoice::Tool{"read"}});
  EXPECT_EQ(
      dump(body),
      R"({"enable_thinking":true,"max_tokens":8192,"messages":[{"content":"hi","role":"user"}],)"
      R"("model":"m","repetition_penalty":1.100000023841858,"session_id":"s1","stream":true,)"
      R"("stream_options":{"include_usage":true},"temperature":0.699999988079071,)"
      R"("tool_choice":{"function":{"name":"read"},"type":"function"},)"
      R"("tools":[{"function":{"description":"Read a file","name":"read",)"
      R"("parameters":{"type":"object"}},"type":"function"}],"top_p":0.8999999761581421})");
}

TEST_F(Body, MinimalBodyHasNoOptionalMembers) {
  Env thinking("VESK_MLX_ENABLE_THINKING", nullptr);
  // NAN has no JSON form, so temperature is expected as null, while the unset top_p and
  // repetition_penalty lose their keys altogether.
  provider::sampling::set(SamplingConfig{.temperature = NAN});
  // Required is passed with an empty tool list on purpose: neither tools nor tool_choice may
  // appear.
  json body = request::build_request_body("m", json::array(), 100, json::array(), std::nullopt,
                                          ToolChoice{ToolChoice::Required{}});
  EXPECT_EQ(dump(body), R"({"max_tokens":100,"messages":[],"model":"m","stream":true,)"
                        R"("stream_options":{"include_usage":true},"temperature":null})");
}

TEST(EnableThinking, Table) {
  struct C {
    const char* value;
    std::optional<bool> expected;
  };
  // Blank text, an unknown word and an unset variable must all give none, which is distinct from
  // the false of "OFF" and "0".
  for (const C& c : {C{" Yes ", true}, C{"OFF", false}, C{"maybe", std::nullopt},
                     C{"   ", std::nullopt}, C{nullptr, std::nullopt}, C{"0", false}}) {
    Env e("VESK_MLX_ENABLE_THINKING", c.value);
    // The label replaces a null pointer, since streaming a null const char* is undefined.
    EXPECT_EQ(request::enable_thinking(), c.expected) << (c.value ? c.value : "(unset)");
  }
}

TEST(RequestTimeout, Table) {
  using timeout::request_timeout_secs_from;
  // 29 and 3601 lie just outside the accepted range; 3600 below shows that the upper bound is
  // included.
  EXPECT_EQ(request_timeout_secs_from("29"), 600u);
  EXPECT_EQ(request_timeout_secs_from("3601"), 600u);
  EXPECT_EQ(request_timeout_secs_from("+45"), 45u);
  EXPECT_EQ(request_timeout_secs_from("3600"), 3600u);
  // Unlike the thinking switch, this setting is not trimmed, so a leading space fails the digits
  // check and gives the default.
  EXPECT_EQ(request_timeout_secs_from(" 45"), 600u);
  EXPECT_EQ(request_timeout_secs_from("-45"), 600u);
  // Passes the digits check but exceeds 64 bits, so from_chars reports the failure that leads to
  // 600.
  EXPECT_EQ(request_timeout_secs_from("99999999999999999999999"), 600u);
  EXPECT_EQ(request_timeout_secs_from(std::nullopt), 600u);
  Env e("VESK_MLX_REQUEST_TIMEOUT_SECS", "120");
  EXPECT_EQ(timeout::request_timeout_secs(), 120u);
}

TEST(MaxTokens, LoweredByCatalogueLimits) {
  // The catalogue is shared by the process, so it is saved here and reinstalled on the last line.
  // The checks between are EXPECT, not ASSERT, because a fatal failure would return before that
  // line.
  auto saved = model_catalog::catalog();
  model_catalog::install({model_catalog::ModelEntry("", "small", "mlx", std::nullopt, 32768, 4096,
                                                    true, false, false, false, false),
                          model_catalog::ModelEntry("", "unknown-limits", "mlx", std::nullopt, 0, 0,
                                                    true, false, false, false, false)});
  EXPECT_EQ(request::capped_max_tokens("small", 8192), 4096u);
  // Zero limits mean unknown, not a limit of zero: the request keeps its 8192, just as it does for
  // a model the catalogue lacks.
  EXPECT_EQ(request::capped_max_tokens("unknown-limits", 8192), 8192u);
  EXPECT_EQ(request::capped_max_tokens("absent", 8192), 8192u);
  model_catalog::install(saved);
}

TEST(WeightStream, MemberFollowsSeededToggles) {
  // This first check needs a process in which no source has been installed yet; once seed has run,
  // the same call does add the member.
  json before = json::object();
  request::weight::apply(before, "m", "mlx");
  EXPECT_FALSE(before.contains("weight_stream"));  // nothing seeded yet

  config::AppConfig cfg;
  weight_stream::flags::seed(cfg);
  json body = json::object();
  request::weight::apply(body, "m", "mlx");
  EXPECT_EQ(dump(body["weight_stream"]),
            R"({"compress":"none","mode":"auto","prefetch":false,"resident_embeddings":true,)"
            R"("tier":"ssd"})");

  // 16 GB is read in binary units: 16 * 1024^3 = 17179869184 bytes. The member budget_bytes is
  // missing from the default object above and appears only once a budget is set.
  cfg.toggles["weight_stream_budget"] = "16 GB";
  cfg.toggles["weight_stream_prefetch"] = "ON";
  cfg.toggles["weight_stream_tier"] = "Disk";  // names no state: the default holds
  // Per-model toggles are keyed by provider and model together. That is why "mlx/m" turns to off,
  // while model "n" under mlx stays at auto although "other/n" is switched on.
  cfg.toggles_by_model["mlx/m"]["weight_streaming"] = "Off";
  cfg.toggles_by_model["other/n"]["weight_streaming"] = "On";
  const auto& ws = weight_stream::wire::wire_value_for(cfg, {"mlx", "m"});
  // Fatal on purpose, as the next line dereferences the optional.
  ASSERT_TRUE(ws);
  EXPECT_EQ(dump(*ws),
            R"({"budget_bytes":17179869184,"compress":"none","mode":"off","prefetch":true,)"
            R"("resident_embeddings":true,"tier":"ssd"})");
  EXPECT_EQ((*weight_stream::wire::wire_value_for(cfg, {"mlx", "n"}))["mode"], "auto");
  // The unit is matched without regard to case: 96 * 1024^3 = 103079215104, which no longer fits
  // in 32 bits.
  cfg.toggles["weight_stream_budget"] = "96 gb";
  EXPECT_EQ((*weight_stream::wire::wire_value_for(cfg, {"mlx", "m"}))["budget_bytes"],
            103079215104ull);
}

TEST(ContextFit, TheLimitLeavesRoomForThePrompt) {
  // The rows cover a context that cuts the limit (4096 - 1000 = 3096), one that leaves it alone,
  // and prompts just below, at and beyond the context. The last, 9000 against 4096, would wrap if
  // it were subtracted unguarded.
  struct Case {
    std::uint32_t limit;
    std::uint64_t context, prompt;
    std::uint32_t fitted;
  } cases[] = {
      {8192, 4096, 1000, 3096}, {8192, 32768, 1000, 8192}, {2000, 4096, 1000, 2000},
      {8192, 4096, 4095, 1},    {8192, 4096, 4096, 1},     {8192, 4096, 9000, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(request::fit_to_context(c.limit, c.context, c.prompt), c.fitted)
        << c.limit << " " << c.context << " " << c.prompt;
}

TEST(ContextFit, TheEstimateGrowsWithTheTextAndTools) {
  const json one{{"messages", {{{"role", "user"}, {"content", "hi"}}}}};
  json longer = one;
  // Replacing the 2 characters of "hi" with 3000 grows the messages from 32 to 3030 bytes, so
  // their share goes from 11 to 1010 tokens, a difference of 999 against the 900 asked for below.
  longer["messages"][0]["content"] = std::string(3000, 'x');
  json with_tools = longer;
  with_tools["tools"] = json::array({{{"type", "function"}, {"name", std::string(300, 'n')}}});
  const std::uint64_t a = request::estimate_prompt_tokens(one),
                      b = request::estimate_prompt_tokens(longer),
                      c = request::estimate_prompt_tokens(with_tools);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_GE(b - a, 900u);  // at least a token for every three bytes of text
  // With neither messages nor tools the fixed allowance of 64 is all that remains.
  EXPECT_GT(request::estimate_prompt_tokens(json::object()), 0u);
}

TEST(ContextFit, OnlyARefusalForContextAsksForLess) {
  const std::string exceeded =
      R"({"error":{"message":"prompt plus output exceeds admitted serving context",)"
      R"("type":"invalid_request_error","code":"context_length_exceeded"}})";
  EXPECT_EQ(request::limit_after_refusal(3000, 400, exceeded), 750u);
  // 3 / 4 is 0 in integers and is raised to 1; from 1 there is nowhere lower to go, hence none on
  // the next line.
  EXPECT_EQ(request::limit_after_refusal(3, 400, exceeded), 1u);
  EXPECT_EQ(request::limit_after_refusal(1, 400, exceeded), std::nullopt);
  EXPECT_EQ(request::limit_after_refusal(3000, 500, exceeded), std::nullopt);
  EXPECT_EQ(request::limit_after_refusal(3000, 400, R"({"error":{"code":"other"}})"), std::nullopt);
  EXPECT_EQ(request::limit_after_refusal(3000, 400, "not json"), std::nullopt);
  // Here error is a string that holds the right words. Only an object with a code member counts,
  // and the type check also keeps value() from throwing.
  EXPECT_EQ(request::limit_after_refusal(3000, 400, R"({"error":"context_length_exceeded"})"),
            std::nullopt);
}

}  // namespace
}  // namespace vesk::provider::mlx_native
