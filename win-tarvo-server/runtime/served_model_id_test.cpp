// Served model ids over staging lanes, download caches, hash folders and either separator.
#include "win-tarvo-server/runtime/served_model_id.h"

#include <gtest/gtest.h>

#include <string>

namespace quon {
namespace {

// Runs served_model_id over a table of paths and expected ids. Rows come in close pairs that fix a
// boundary: a hex name of 31 characters is kept as the id, while one of 32 is skipped and the
// parent "m" is returned.
TEST(ServedModelId, Table) {
  // Forty hex digits, well over the 32 at which a name counts as a hash, so the walk must climb
  // past it and "snapshots" to the model folder.
  const std::string hex40(40, 'a');
  struct Case {
    std::string path;
    std::string id;
  } cases[] = {
      {"D:/models/tiny-chat-4bit", "tiny-chat-4bit"},
      {"D:/cache/models--acme--tiny-chat/snapshots/" + hex40, "tiny-chat"},
      {"D:\\cache\\models--acme--tiny-chat\\snapshots\\" + hex40, "tiny-chat"},
      {"D:/cache/x/blobs", "x"},
      {"D:/stage/3_final/active", "stage"},
      {"D:/stage/2_test/7", "stage"},
      {"D:/stage/2_test/run-7", "run-7"},
      {"D:/models/7", "7"},
      {"models/tiny/", "tiny"},
      {"D:/models/abc--", ""},
      {"active", ""},
      {"D:/active", ""},
      {"/active", ""},
      {"", ""},
      {"/srv//models/./x/../tiny", "tiny"},
      {"/m/" + std::string(30, 'b') + "1", std::string(30, 'b') + "1"},
      {"/m/" + std::string(31, 'b') + "1", "m"},
      {"/m/keep/" + std::string(32, 'C'), "keep"},
      {"/m/keep/12_", "keep"},
      {"/m/_auto", "_auto"},
      {"/m/a--b--c", "c"},
      {"/m/x1_/5", "5"},
  };
  for (const Case& c : cases) EXPECT_EQ(served_model_id(c.path), c.id) << c.path;
}

}  // namespace
}  // namespace quon
