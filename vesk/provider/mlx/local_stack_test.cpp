// The real stack probe and discovery, run against stand-in programs on a private PATH (runtime
// CLIs that exit 0 or 1, a `curl` that answers for chosen loopback ports), so no test depends
// on what this machine has installed or listening.
#include "vesk/provider/mlx/local_stack.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <map>

#include "testkit/ports.h"
#include "testkit/temp_home.h"
#include "vesk/provider/mlx/fake_local_stack.h"

namespace vesk::provider::mlx {
namespace {

namespace fs = std::filesystem;

// While a Bin lives, PATH is its temporary directory alone, so a program the test has not scripted
// is not found by name. PATH belongs to the whole process, so two Bins may only nest.
class Bin {
 public:
  Bin() {
    const char* p = std::getenv("PATH");
    // A PATH that was unset comes back as an empty string, not as unset.
    old_path_ = p ? p : "";
    ::setenv("PATH", dir_.path().c_str(), 1);
  }
  // This body runs before the members are destroyed, so PATH stops naming the directory while
  // `dir_` still exists.
  ~Bin() { ::setenv("PATH", old_path_.c_str(), 1); }

  // The interpreter is given by absolute path because PATH holds no `sh`. For the same reason the
  // bodies keep to what the shell has built in: `echo`, `[`, `case`, `exit`.
  void script(const std::string& name, const std::string& body) {
    const fs::path p = dir_.path() / name;
    testkit::write_file(p, "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0755);
  }
  void exits(const std::string& name, int status) {
    script(name, "exit " + std::to_string(status) + "\n");
  }
  // A `curl` whose last argument is the URL; routes not listed fail like a closed port.
  void curl(const std::map<std::string, std::string>& bodies) {
    // The empty loop walks the arguments and leaves the last one in `last`. URLs and bodies are
    // pasted between single quotes, so neither may contain one.
    std::string body = "for last; do :; done\ncase \"$last\" in\n";
    for (const auto& [url, json] : bodies) body += "  '" + url + "') echo '" + json + "' ;;\n";
    // 7 is curl's own status for a failed connect.
    body += "  *) exit 7 ;;\nesac\n";
    script("curl", body);
  }
  const fs::path& dir() const { return dir_.path(); }

 private:
  testkit::TempDir dir_;
  std::string old_path_;
};

const std::string kListed = R"({"object":"list","data":[{"id":"qwen3-8b"}]})";
const std::string kTags = R"({"models":[{"name":"llama3:8b"}]})";

TEST(SystemProbe, ChecksInOrder) {
  struct Case {
    const char* what;
    std::function<void(Bin&)> setup;
    std::optional<DetectedStack> want;
  };
  const DetectedStack ollama{"auto", std::string("ollama"), 11434, false};
  const Case cases[] = {
      {"nothing", [](Bin&) {}, std::nullopt},
      {"lms with a path",
       [](Bin& b) {
         b.exits("lms", 0);
         b.script("which", "echo \"$PWD/lms\"\n");
         // `ollama` would succeed here as well, so the "lmstudio" result shows that `lms` is
         // checked first.
         b.exits("ollama", 0);
       },
       DetectedStack{"lmstudio", std::nullopt, 1234, true}},
      {"lms that `which` cannot find", [](Bin& b) { b.exits("lms", 0); }, std::nullopt},
      {"lms that fails, ollama that answers ps",
       [](Bin& b) {
         b.exits("lms", 1);
         // The test is the script's last command, so its status is the script's: 0 for `ollama
         // ps`, 1 for another first argument.
         b.script("ollama", "[ \"$1\" = ps ]\n");
       },
       ollama},
      {"llama-server -h", [](Bin& b) { b.script("llama-server", "[ \"$1\" = -h ]\n"); },
       DetectedStack{"openai_compat", std::nullopt, 8080, false}},
      {"llama-cpp", [](Bin& b) { b.exits("llama-cpp", 0); },
       DetectedStack{"openai_compat", std::nullopt, 8080, false}},
      {"a server on 8000",
       [&](Bin& b) {
         b.curl({{"http://127.0.0.1:8000/v1/models", kListed}});
       },
       DetectedStack{"openai_compat", std::nullopt, 8000, false}},
      {"1234 before 8765",
       [&](Bin& b) {
         b.curl({{"http://127.0.0.1:8765/v1/models", kListed},
                 {"http://127.0.0.1:1234/v1/models", kListed}});
       },
       DetectedStack{"lmstudio", std::nullopt, 1234, false}},
      {"the inference server",
       [&](Bin& b) {
         b.curl({{"http://127.0.0.1:8765/v1/models", kListed}});
       },
       DetectedStack{"mlx_tarvo", std::nullopt, 8765, false}},
      {"an empty model list does not count",
       [&](Bin& b) {
         b.curl({{"http://127.0.0.1:8765/v1/models", R"({"data":[]})"}});
       },
       std::nullopt},
      {"an Ollama server",
       [&](Bin& b) {
         // No `ollama` program exists here, yet the answer equals the one found through `ollama
         // ps`.
         b.curl({{"http://127.0.0.1:11434/api/tags", kTags}});
       },
       ollama},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bin bin;
    c.setup(bin);
    // A new instance for each case, because an instance keeps its first answer.
    EXPECT_EQ(SystemLocalStack{}.probe(), c.want);
  }
}

TEST(SystemProbe, AsksTheMachineOncePerInstance) {
  const DetectedStack ollama{"auto", std::string("ollama"), 11434, false};
  Bin bin;
  bin.exits("ollama", 0);
  SystemLocalStack stack;
  // Written after `stack` is constructed and still seen by it: the machine is asked at the first
  // call, not at construction.
  bin.curl({{"http://127.0.0.1:11434/api/tags", kTags}});
  EXPECT_EQ(stack.probe(), ollama);
  EXPECT_EQ(stack.discover_default_model_id(), "llama3:8b");
  // From here the program fails and every port refuses, so the unchanged answers below can only be
  // the stored ones.
  bin.exits("ollama", 1);
  bin.curl({});
  EXPECT_EQ(stack.probe(), ollama);
  EXPECT_EQ(stack.discover_default_model_id(), "llama3:8b");
  // The second instance proves that the machine did change and that answers are not shared between
  // instances.
  SystemLocalStack fresh;
  EXPECT_EQ(fresh.probe(), std::nullopt);
  EXPECT_EQ(fresh.discover_default_model_id(), std::nullopt);
}

TEST(SystemProbe, DiscoversTheServedModel) {
  {
    // The listing is asked only of a port that takes the connect.
    testkit::FixedPortLock lock(8765);
    // The scripted `curl` opens no port, so a real listener has to take the connect. It is
    // declared after the lock, so it closes before the lock is released.
    testkit::LoopbackListener server(8765);
    if (!server.ok()) GTEST_SKIP() << "127.0.0.1:8765 is in use by another program";
    Bin bin;
    bin.curl(
        {{"http://127.0.0.1:8765/v1/models", kListed}, {"http://127.0.0.1:11434/api/tags", kTags}});
    // Both routes would list a model; the one on 8765 wins.
    EXPECT_EQ(SystemLocalStack{}.discover_default_model_id(), "qwen3-8b");
  }
  {
    Bin bin;
    bin.curl({{"http://127.0.0.1:11434/api/tags", kTags}});
    EXPECT_EQ(SystemLocalStack{}.discover_default_model_id(), "llama3:8b");
  }
  {
    Bin bin;
    EXPECT_EQ(SystemLocalStack{}.discover_default_model_id(), std::nullopt);
  }
}

TEST(ModelLists, WhatCountsAsListed) {
  EXPECT_TRUE(detail::lists_models(kListed));
  EXPECT_TRUE(detail::lists_models(kTags));
  EXPECT_FALSE(detail::lists_models(R"({"data":[]})"));
  // The entry has an id, but the top level is an array and not an object.
  EXPECT_FALSE(detail::lists_models(R"([{"id":"x"}])"));
  EXPECT_FALSE(detail::lists_models("<html>"));
  // This list is not empty, so it counts as listed, but its first entry has no usable id, name or
  // model.
  EXPECT_EQ(detail::first_listed_model(R"({"data":[{"id":""}]})"), std::nullopt);
}

TEST(ScopedLocalStack, InstallsAndRestores) {
  // Declared before the scopes that point at them, so they outlive both.
  FakeLocalStack outer, inner;
  outer.model = "outer";
  inner.model = "inner";
  ScopedLocalStack a(outer);
  {
    ScopedLocalStack b(inner);
    EXPECT_EQ(discover_default_model_id(), "inner");
  }
  EXPECT_EQ(discover_default_model_id(), "outer");
  EXPECT_EQ(probe(), std::nullopt);
  EXPECT_EQ(outer.probes, 1);
}

}  // namespace
}  // namespace vesk::provider::mlx
