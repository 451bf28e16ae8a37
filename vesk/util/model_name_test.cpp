// Model display names and the family label.
#include "vesk/util/model_name.h"

#include <gtest/gtest.h>

namespace vesk::util::model_name {
namespace {

TEST(ModelName, DisplayTable) {
  // Forty hex letters pass the 32-character threshold, so display skips this component, then
  // "snapshots", and settles on the cache folder.
  const std::string hash(40, 'a');
  const struct {
    std::string id, want;
  } cases[] = {
      {"/Users/me/models/Qwen3-8B-4bit/", "Qwen3-8B-4bit"},
      {"/h/.cache/huggingface/hub/models--mlx-community--Llama-3-8B/snapshots/" + hash,
       "Llama-3-8B"},
      {"/m/gemma-3-4b/mmproj-gemma-3-4b-f16.gguf", "gemma-3-4b"},
      {"mlx-community/Qwen3-8B", "mlx-community/Qwen3-8B"},
      {"C:\\models\\Qwen3-8B", "C:\\models\\Qwen3-8B"},
      {"lmstudio://~/models/llama-3/", "llama-3"},
      {"served:/Volumes/ext/lanes/active/12_abc/phi-4", "phi-4"},
      {"/x/blobs/123/20240101_run/", "x"},
      {"/blobs/123", "/blobs/123"},
      {"", ""},
  };
  // The id is printed on failure because the table rows carry no names of their own.
  for (const auto& c : cases) EXPECT_EQ(display(c.id), c.want) << c.id;
}

TEST(ModelName, FamilyLabel) {
  EXPECT_EQ(chrome_label("Qwen3.8-27B-Instruct-Distill-4bit"), "Qwen 3.8 27B Instruct-Distill");
  // With ".gguf" removed, "27b", "mlx" and "q4" are all packaging words, so no tail and no
  // trailing space remain.
  EXPECT_EQ(chrome_label("qwen3.8-27b-mlx-q4.gguf"), "Qwen 3.8 27B");
  EXPECT_EQ(chrome_label("Qwen3-8B"), "Qwen3-8B");
  // Goes through both steps: the path walk picks the last component, then chrome_label shortens
  // it.
  EXPECT_EQ(display("/models/Qwen3.8-27B-Chat-8bit"), "Qwen 3.8 27B Chat");
}

TEST(ModelName, PackagingWords) {
  // Only the first two characters decide here, whatever follows "Q4".
  EXPECT_TRUE(is_packaging("Q4_K_M"));
  EXPECT_FALSE(is_packaging("q"));
  EXPECT_TRUE(is_packaging("bit"));
  EXPECT_FALSE(is_packaging("Instruct"));
  EXPECT_TRUE(is_packaging("MLX"));
  EXPECT_FALSE(is_packaging(""));
}

}  // namespace
}  // namespace vesk::util::model_name
