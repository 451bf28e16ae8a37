#include <sstream>

#include <gtest/gtest.h>

#include "testkit/ports.h"
#include "testkit/scripted_peer.h"
#include "testkit/shell.h"
#include "vesk/model_files/roots/roots.h"
#include "vesk/train/commands.h"
#include "vesk/train/test_env.h"

namespace vesk::train {
namespace {

namespace fs = std::filesystem;
using testing::TrainEnv;

TEST(TrainModelSources, LmStudioListingThroughTheConfiguredProgram) {
  TrainEnv env;
  const fs::path lms = env.home.path() / "bin" / "lms";
  // Any other arguments exit with 3, so the test also pins the command line. The five entries
  // cover path, location, the bare key, a missing key and a key that is not a string; the last two
  // must vanish.
  testkit::write_file(lms,
                      "#!/bin/sh\n[ \"$1 $2\" = \"ls --json\" ] || exit 3\n"
                      "echo '[{\"modelKey\":\"k1\",\"path\":\"p/one\"},{\"modelKey\":\"k2\","
                      "\"location\":\"/loc/two\"},{\"modelKey\":\"k3\"},{\"path\":\"no-key\"},"
                      "{\"modelKey\":5}]'\n");
  fs::permissions(lms, fs::perms::owner_all);
  testkit::write_file(env.home.path() / ".vesk" / "model-roots.toml",
                      "lms_bin = \"~/bin/lms\"\n");
  model_catalog::roots::invalidate();
  EXPECT_EQ(models::lmstudio::on_disk(),
            (std::vector<models::Found>{{"lmstudio", "p/one"}, {"lmstudio", "/loc/two"},
                                        {"lmstudio", "k3"}}));
  // The output is valid JSON, but the exit status of 1 must be enough to discard it.
  testkit::write_file(lms, "#!/bin/sh\necho '[]'\nexit 1\n");
  EXPECT_TRUE(models::lmstudio::on_disk().empty());
  // Now lms_bin names a directory, which the regular-file check turns away before anything is run.
  testkit::write_file(env.home.path() / ".vesk" / "model-roots.toml", "lms_bin = \"~/bin\"\n");
  model_catalog::roots::invalidate();
  EXPECT_TRUE(models::lmstudio::on_disk().empty());
  // Drops the cached roots so that later tests do not see this test's settings.
  model_catalog::roots::invalidate();
}

TEST(TrainModelSources, ServedIdsFromTheLocalServersListing) {
  testkit::ScriptedPeer server;
  testkit::ScopedEnv port("VESK_MLX_PORT", std::to_string(server.port()).c_str());
  testkit::ScopedEnv host("VESK_MLX_HOST", "127.0.0.1");
  server.push_reply(testkit::Reply::whole(200, R"({"data":[{"id":"m1"},{"id":3},{"x":1},{"id":"m2"}]})"));
  EXPECT_EQ(models::live::served(),
            (std::vector<models::Found>{{"mlx-tarvo", "m1"}, {"mlx-tarvo", "m2"}}));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].path, "/v1/models");
  // data has the wrong type here, an object where an array is expected.
  server.push_reply(testkit::Reply::whole(200, R"({"data":{}})"));
  EXPECT_TRUE(models::live::served().empty());
  server.push_reply(testkit::Reply::whole(500, R"({"data":[{"id":"m1"}]})"));
  // curl -sS exits 0 on a 500 and its body is still the listing.
  EXPECT_EQ(models::live::served().size(), 1u);
  testkit::ScopedEnv refused("VESK_MLX_PORT", std::to_string(testkit::closed_port()).c_str());
  EXPECT_TRUE(models::live::served().empty());
}

TEST(TrainModelSources, QueryFilterFoldsAsciiCase) {
  const std::vector<models::Found> all = {
      {"raziduvo:1_base", "/s/Qwen"}, {"mlx-tarvo", "m1"}, {"lmstudio", "LLAMA"}};
  using models::on_device::filter_query;
  EXPECT_EQ(filter_query(all, std::nullopt), all);
  EXPECT_EQ(filter_query(all, ""), all);
  // The first two matches come from the model text, the third from the source.
  EXPECT_EQ(filter_query(all, "qwen"), (std::vector<models::Found>{all[0]}));
  EXPECT_EQ(filter_query(all, "Llama"), (std::vector<models::Found>{all[2]}));
  EXPECT_EQ(filter_query(all, "TARVO"), (std::vector<models::Found>{all[1]}));
}

}  // namespace
}  // namespace vesk::train
