// The checkpoint folder name that stands in for a served id when no server answers.
#include "vesk/provider/mlx_server/chat_id.h"

#include <gtest/gtest.h>

#include "testkit/temp_home.h"

namespace vesk::provider::mlx_server::chat_id {
namespace {

TEST(ChatId, FolderNameOnlyForACheckpointDirectory) {
  testkit::TempDir dir;
  const auto ckpt = dir.path() / "Tiny-Model-4bit";
  std::filesystem::create_directories(ckpt);
  EXPECT_FALSE(checkpoint_folder_name(ckpt));
  testkit::write_file(ckpt / "config.json", "{}");
  EXPECT_EQ(checkpoint_folder_name(ckpt), "Tiny-Model-4bit");
  EXPECT_EQ(checkpoint_folder_name(ckpt.string() + "/"), "Tiny-Model-4bit");
  EXPECT_EQ(align(""), "");
}

}  // namespace
}  // namespace vesk::provider::mlx_server::chat_id
