// The vision spec registry: the defaults of a spec, the one registered type, the error that
// names the registered types, replacement by a later registration, and the values a model's
// own configuration puts in place of the registered ones.
#include "win-tarvo-server/media/vision_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

namespace quon {
namespace {

// Checks the registries through their public calls, using the same process-wide instances that
// static registration fills. Entries that a test adds stay for the tests after it, so expectations
// on names are either built from the current contents or made before the test adds its own. The
// effective_vision_spec tests run a table of cases, each changing a fresh ModelConfig and then
// checking the resulting spec.
const std::array<float, 3> kMean{0.48145466f, 0.4578275f, 0.40821073f};
const std::array<float, 3> kStd{0.26862954f, 0.26130258f, 0.27577711f};

TEST(VisionSpec, DefaultConstructedValues) {
  const VisionSpec s;
  EXPECT_EQ(s.model_type, "");
  EXPECT_EQ(s.patch_size, 14);
  EXPECT_EQ(s.spatial_merge_size, 2);
  EXPECT_EQ(s.temporal_patch_size, 2);
  EXPECT_EQ(s.min_pixels, 0);
  EXPECT_EQ(s.max_pixels, 0);
  EXPECT_EQ(s.image_token_id, -1);
  EXPECT_EQ(s.video_token_id, -1);
  EXPECT_EQ(s.vision_start_token_id, -1);
  EXPECT_EQ(s.vision_end_token_id, -1);
  EXPECT_EQ(s.image_mean, kMean);
  EXPECT_EQ(s.image_std, kStd);
  // The joined text is empty only when all four strings are, so one comparison covers them.
  EXPECT_EQ(s.image_pad_token + s.video_pad_token + s.vision_start_token + s.vision_end_token,
            "");
}

// Also pins the pixel bounds as plain numbers, 3136 for 56 * 56 and 12845056 for 3584 * 3584, so a
// change to either factor shows up here.
TEST(VisionRegistry, Qwen25VlIsRegisteredWithItsValues) {
  const VisionRegistry& r = VisionRegistry::instance();
  // ASSERT rather than EXPECT, since get() below would throw if the type were absent.
  ASSERT_TRUE(r.has("qwen2_5_vl"));
  EXPECT_FALSE(r.has("qwen3_5"));
  const VisionSpec& s = r.get("qwen2_5_vl");
  EXPECT_EQ(s.model_type, "qwen2_5_vl");
  EXPECT_EQ(s.patch_size, 14);
  EXPECT_EQ(s.spatial_merge_size, 2);
  EXPECT_EQ(s.temporal_patch_size, 2);
  EXPECT_EQ(s.min_pixels, 3136);
  EXPECT_EQ(s.max_pixels, 12845056);
  EXPECT_EQ(s.image_token_id, 151655);
  EXPECT_EQ(s.video_token_id, -1);
  EXPECT_EQ(s.vision_start_token_id, 151652);
  EXPECT_EQ(s.vision_end_token_id, 151653);
  EXPECT_EQ(s.image_mean, kMean);
  EXPECT_EQ(s.image_std, kStd);
  EXPECT_EQ(s.image_pad_token, "<|image_pad|>");
  EXPECT_EQ(s.video_pad_token, "");
  EXPECT_EQ(s.vision_start_token, "<|vision_start|>");
  EXPECT_EQ(s.vision_end_token, "<|vision_end|>");
}

// Adds a type that sorts before the built-in one, so the order seen comes from the key and not
// from the time of registration.
TEST(VisionRegistry, UnknownTypeNamesTheRegisteredInOrder) {
  VisionSpec extra;
  extra.model_type = "aaa_vl";
  VisionRegistry::instance().reg("aaa_vl", extra);
  std::vector<std::string> names = VisionRegistry::instance().names();
  ASSERT_GE(names.size(), 2u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // The expected list is rebuilt from names(), so the check holds whichever types other tests have
  // registered by now.
  std::string list;
  for (const std::string& n : names) list += (list.empty() ? "" : ", ") + n;
  EXPECT_EQ(names.front(), "aaa_vl");
  try {
    VisionRegistry::instance().get("nope");
    // Reached only when get() returns normally, which would otherwise let the test pass without
    // checking the message.
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(), "VisionRegistry: unknown vision model_type 'nope'; registered: " + list);
  }
}

// The two registries differ on purpose in this check: qwen3_5 has an encoder entry but no spec
// entry.
TEST(VisionEncoderRegistry, TheTowerServesBothTypes) {
  const VisionEncoderRegistry& r = VisionEncoderRegistry::instance();
  EXPECT_TRUE(r.has("qwen2_5_vl"));
  EXPECT_TRUE(r.has("qwen3_5"));
  EXPECT_FALSE(VisionRegistry::instance().has("qwen3_5"));
  // An exact comparison, so it has to run before the registrar objects below add zz_test to the
  // same shared registry.
  EXPECT_EQ(r.names(), (std::vector<std::string>{"qwen2_5_vl", "qwen3_5"}));
  try {
    r.get("llava");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "VisionEncoderRegistry: unknown vision model_type 'llava'; registered: "
                 "qwen2_5_vl, qwen3_5");
  }
  // A registrar object inserts, and a second registration of the type replaces the first.
  const VisionEncoderRegistrar first("zz_test",
                                     [](const mx::array&, const VisionSpec&, const WeightMap&) {
                                       // One row here against three in the second encoder, so the
                                       // result tells which of the two was called.
                                       return VisionEncoderResult{mx::zeros({1, 2}), 1};
                                     });
  const VisionEncoderRegistrar second("zz_test",
                                      [](const mx::array&, const VisionSpec&, const WeightMap&) {
                                        return VisionEncoderResult{mx::zeros({3, 2}), 3};
                                      });
  // Both lambdas ignore their arguments, so a dummy array, a default spec and an empty weight map
  // are enough for the call.
  const VisionEncoderResult out =
      VisionEncoderRegistry::instance().get("zz_test")(mx::zeros({1}), VisionSpec{}, {});
  EXPECT_EQ(out.num_tokens, 3);
  // Dimension 0 is the row count, which has to agree with num_tokens.
  EXPECT_EQ(out.embeddings.shape(0), 3);
}

// The sizes 7 and 9 both differ from the default 14, so a result of 9 can only come from the
// second registration.
TEST(VisionRegistry, ALaterRegistrationReplacesTheEarlier) {
  VisionSpec a;
  a.patch_size = 7;
  VisionSpec b;
  b.patch_size = 9;
  VisionRegistry::instance().reg("twice", a);
  VisionRegistry::instance().reg("twice", b);
  EXPECT_EQ(VisionRegistry::instance().get("twice").patch_size, 9);
}

TEST(EffectiveVisionSpec, ConfigurationValuesReplaceTheRegisteredOnes) {
  // One row of the table: set changes a default configuration, check examines the spec made from
  // it, and name labels any failure.
  struct Case {
    const char* name;
    std::function<void(ModelConfig&)> set;
    std::function<void(const VisionSpec&)> check;
  };
  const std::vector<Case> cases = {
      {"absent values keep the registration", [](ModelConfig&) {},
       [](const VisionSpec& s) {
         EXPECT_EQ(s.image_token_id, 151655);
         EXPECT_EQ(s.patch_size, 14);
         EXPECT_EQ(s.image_mean, kMean);
         EXPECT_EQ(s.image_std, kStd);
       }},
      {"token id 0 counts as present",
       [](ModelConfig& c) {
         // Zero is the lowest value that passes the >= 0 test. The other three ids differ from it
         // and from each other, so an override written to the wrong field would be noticed.
         c.image_token_id = 0;
         c.vision_start_token_id = 1;
         c.vision_end_token_id = 2;
         c.video_token_id = 3;
       },
       [](const VisionSpec& s) {
         EXPECT_EQ(s.image_token_id, 0);
         EXPECT_EQ(s.vision_start_token_id, 1);
         EXPECT_EQ(s.vision_end_token_id, 2);
         EXPECT_EQ(s.video_token_id, 3);
       }},
      {"patch sizes of 0 or below keep 14",
       [](ModelConfig& c) {
         // Covers both sides of the > 0 test that must not replace: a negative size and exactly
         // zero.
         c.patch_size = -3;
         c.spatial_merge_size = 0;
       },
       [](const VisionSpec& s) {
         EXPECT_EQ(s.patch_size, 14);
         EXPECT_EQ(s.spatial_merge_size, 2);
       }},
      {"positive sizes replace",
       [](ModelConfig& c) {
         c.patch_size = 16;
         c.spatial_merge_size = 4;
         c.temporal_patch_size = 1;
       },
       [](const VisionSpec& s) {
         EXPECT_EQ(s.patch_size, 16);
         EXPECT_EQ(s.spatial_merge_size, 4);
         EXPECT_EQ(s.temporal_patch_size, 1);
         // The pixel bounds have no override, so they keep the registered values even when the
         // patch size changes from 14 to 16.
         EXPECT_EQ(s.min_pixels, 3136);
         EXPECT_EQ(s.max_pixels, 12845056);
       }},
      {"an image normalisation replaces both triples",
       [](ModelConfig& c) {
         // The flag is what makes the two triples count; without it effective_vision_spec leaves
         // the registered normalisation in place.
         c.has_image_norm = true;
         c.image_mean = {0.5f, 0.5f, 0.5f};
         c.image_std = {0.25f, 0.25f, 0.25f};
       },
       [](const VisionSpec& s) {
         EXPECT_EQ(s.image_mean, (std::array<float, 3>{0.5f, 0.5f, 0.5f}));
         EXPECT_EQ(s.image_std, (std::array<float, 3>{0.25f, 0.25f, 0.25f}));
         EXPECT_EQ(s.image_pad_token, "<|image_pad|>");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new configuration for each case keeps one case's settings from leaking into the next.
    ModelConfig config;
    config.vision_model_type = "qwen2_5_vl";
    c.set(config);
    c.check(effective_vision_spec(config));
  }
}

TEST(EffectiveVisionSpec, AnUnregisteredTypeRaisesTheRegistryError) {
  ModelConfig config;
  config.vision_model_type = "qwen4_vl";
  // The inner try checks the message and then rethrows, so that EXPECT_THROW can still check the
  // exception's type. Catching without the rethrow would make the outer check fail.
  EXPECT_THROW(
      {
        try {
          effective_vision_spec(config);
        } catch (const std::runtime_error& e) {
          // Other tests of this program may have registered more types.
          const std::string what = e.what();
          // rfind with start position 0 can only match at the very beginning, so a result of 0
          // means the message starts with this text.
          EXPECT_EQ(what.rfind("VisionRegistry: unknown vision model_type 'qwen4_vl'; "
                               "registered: ",
                               0),
                    0u)
              << what;
          EXPECT_NE(what.find("qwen2_5_vl"), std::string::npos) << what;
          throw;
        }
      },
      std::runtime_error);
}

}  // namespace
}  // namespace quon
