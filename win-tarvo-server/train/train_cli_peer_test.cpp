// The server program's trainer and fuse modes on a generated Qwen 3 checkpoint with the real
// tokenizer: the report lines the agent reads, falling losses, adapters where the arguments say,
// the settings it cannot honour named, and a fused checkpoint the fuse mode writes.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/shell.h"
#include "testkit/temp_home.h"
#include "win-tarvo-server/arch/testdata/server_peer.h"

namespace quon {
namespace {

namespace fs = std::filesystem;

// One chat line of the training data.
std::string chat(const std::string& q, const std::string& a) {
  // Both texts go into the JSON as they are, so they must hold no quotes, backslashes or control
  // characters. The closing newline makes each call one complete JSONL record, which lets the test
  // join several calls into one file.
  return R"({"messages":[{"role":"user","content":")" + q +
         R"("},{"role":"assistant","content":")" + a +
         R"("}]})"
         "\n";
}

// The losses of the "Iter N: {kind} loss X" lines, in order.
std::vector<float> losses(const std::string& out, const std::string& kind) {
  std::vector<float> v;
  std::istringstream in(out);
  // For "Train" the label is ": Train loss ", so a line starting "Iter 4: Train loss 2.5" yields
  // 2.5; std::stof stops at the first character that cannot belong to the number, and whatever
  // follows on the line is ignored.
  const std::string label = ": " + kind + " loss ";
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find(label);
    // rfind at position 0 is a starts-with test. The "Saved adapter weights" lines pass it too,
    // and are dropped because they lack the label.
    if (line.rfind("Iter ", 0) == 0 && at != std::string::npos) {
      v.push_back(std::stof(line.substr(at + label.size())));
    }
  }
  return v;
}

// Runs the built program as a child process, first to train and then to fuse, and the second run
// reads the adapters the first one left on disk. A missing program fails the test, while a missing
// generator or tokenizer only skips it.
TEST(TrainerMode, TrainsReportsSavesAndFuses) {
  const fs::path bin = arch_peer::binary();
  ASSERT_TRUE(fs::exists(bin)) << bin << " is missing: build win-tarvo-server";
  testkit::TempDir root("trainer-mode");
  const fs::path model = root.path() / "tiny";
  if (!testkit::write_tiny_checkpoint(model)) GTEST_SKIP() << "generator or tokenizer missing";
  const fs::path data = root.path() / "data";
  fs::create_directories(data);
  // The three training examples and the validation example share one answer, so a dozen steps on
  // it can lower the validation loss as well, although its question is not in the training file.
  testkit::write_file(data / "train.jsonl", chat("Name a colour.", "Teal, always teal.") +
                                                chat("Pick a colour.", "Teal, always teal.") +
                                                chat("Your colour?", "Teal, always teal."));
  testkit::write_file(data / "valid.jsonl", chat("Say a colour.", "Teal, always teal."));
  const fs::path yaml = root.path() / "mlx.yaml";
  // Zero dropout and no key list keep this sidecar from adding notes of its own, and without a
  // schedule the rate stays at the command line's 0.02.
  testkit::write_file(yaml, "lora_parameters:\n  rank: 4\n  dropout: 0.0\n  scale: 2.0\n");
  const fs::path adapters = root.path() / "adapters";
  const fs::path err = root.path() / "stderr.txt";
  int st = -1;
  // In a subshell of its own: run_shell joins what is left of standard error to the output.
  const std::string out = testkit::run_shell(
      "(" + testkit::shell_quote(bin.string()) + " train --train --model " +
          testkit::shell_quote(model.string()) + " --data " + testkit::shell_quote(data.string()) +
          " --fine-tune-type lora --optimizer adamw --iters 12 --max-seq-length 64"
          " --learning-rate 0.02 --batch-size 4 --steps-per-eval 6 --steps-per-report 4"
          " --save-every 6 --adapter-path " +
          testkit::shell_quote(adapters.string()) + " -c " + testkit::shell_quote(yaml.string()) +
          " 2>" + testkit::shell_quote(err.string()) + ")",
      &st);
  const std::string errors = testkit::read_file(err);
  ASSERT_EQ(st, 0) << out << errors;
  // The step loop of run_qlora_train prints "[diag]" lines to standard error; the program's train
  // mode must not let such lines through.
  EXPECT_EQ(errors.find("[diag]"), std::string::npos) << errors;
  // Named once, with the value used.
  const std::string note = "train: --batch-size 4 is not supported; 1 is used\n";
  // This has to stop the test when the note is absent: npos + 1 wraps to 0, so the search below
  // would start at the beginning, find nothing and pass.
  ASSERT_NE(errors.find(note), std::string::npos) << errors;
  // Searching from one character past the first match shows that the note is not repeated.
  EXPECT_EQ(errors.find(note, errors.find(note) + 1), std::string::npos) << errors;

  const std::vector<float> train = losses(out, "Train");
  const std::vector<float> val = losses(out, "Val");
  // A report every 4 of 12 iterations gives 3 lines. The size checks stop the test on a mismatch
  // because front() and back() on an empty vector are undefined.
  ASSERT_EQ(train.size(), 3u) << out;  // iterations 4, 8 and 12
  ASSERT_EQ(val.size(), 3u) << out;    // iterations 1, 6 and 12
  // Only the first and last values are compared, so a rise in between does not fail the test.
  EXPECT_LT(train.back(), train.front()) << out;
  EXPECT_LT(val.back(), val.front()) << out;
  EXPECT_NE(out.find("Iter 4: Train loss "), std::string::npos) << out;
  EXPECT_NE(out.find("Tokens/sec "), std::string::npos) << out;
  // Each save names two files, one under a fixed name and one carrying the iteration padded to
  // seven digits.
  EXPECT_NE(out.find("Iter 6: Saved adapter weights to " +
                     (adapters / "adapter_model.safetensors").string() + " and " +
                     (adapters / "0000006_adapters.safetensors").string() + ".\n"),
            std::string::npos)
      << out;
  // Iteration 12 is both a multiple of the save interval and the last step.
  EXPECT_TRUE(fs::exists(adapters / "0000012_adapters.safetensors"));
  EXPECT_TRUE(fs::exists(adapters / "adapter_config.json"));

  const fs::path fused = root.path() / "fused";
  const std::string fuse_out = testkit::run_shell(
      testkit::shell_quote(bin.string()) + " fuse --model " + testkit::shell_quote(model.string()) +
          " --adapter-path " + testkit::shell_quote(adapters.string()) + " --save-path " +
          testkit::shell_quote(fused.string()),
      &st);
  ASSERT_EQ(st, 0) << fuse_out;
  // Loading a model folder takes its weights and tokenizer.json from the same place, so the fused
  // folder needs both.
  EXPECT_TRUE(fs::exists(fused / "model.safetensors")) << fuse_out;
  EXPECT_TRUE(fs::exists(fused / "tokenizer.json")) << fuse_out;
}

// A refused recipe must end with a non-zero exit code and print its reason, for the train mode and
// the fuse mode alike.
TEST(TrainerMode, ARecipeItCannotRunFailsWithItsReason) {
  const fs::path bin = arch_peer::binary();
  ASSERT_TRUE(fs::exists(bin)) << bin << " is missing: build win-tarvo-server";
  testkit::TempDir root("trainer-refuse");
  fs::create_directories(root.path() / "data");
  testkit::write_file(root.path() / "data/train.jsonl", "{}\n");
  struct Case {
    std::string args;
    // Searched for as a substring of the output, so a case can give just the beginning of a
    // message, as the missing model folder does.
    std::string message;
  };
  const std::vector<Case> cases = {
      {"train --train --model m --data " + (root.path() / "data").string() +
           " --fine-tune-type dora",
       "train: DoRA fine-tuning is not supported (use lora)\n"},
      {"train --train --model " + (root.path() / "nothing").string() + " --data " +
           (root.path() / "data").string(),
       "train: error: "},
      {"fuse --adapter-path a", "fuse: --model is required\n"},
  };
  for (const Case& c : cases) {
    int st = -1;
    const std::string out =
        testkit::run_shell(testkit::shell_quote(bin.string()) + " " + c.args, &st);
    EXPECT_NE(st, 0) << c.args;
    EXPECT_NE(out.find(c.message), std::string::npos) << c.args << "\n" << out;
  }
}

}  // namespace
}  // namespace quon
