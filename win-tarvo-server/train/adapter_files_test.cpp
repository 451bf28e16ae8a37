// Adapter directories: the configuration's exact lines, Python reading both files back, loading.
#include "win-tarvo-server/train/adapter_files.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <thread>

#include "testkit/temp_home.h"
#include "win-tarvo-server/train/train_test_util.h"

namespace quon {
namespace {

namespace fs = std::filesystem;
using train_test::python;
using train_test::to_vec;

// Saves small adapters into temporary directories and checks the result in three ways: the exact
// configuration text, a Python reader that does not go through mx, and load_lora_adapter. The last
// test makes the configuration write fail or meet an obstacle and looks at both the error and what
// is left in the directory. Most cases start from the set built here, whose two targets differ in
// rank and element type.
LoRAState two_targets() {
  LoRAState s;
  s.rank = 8;
  s.alpha = 16.0f;
  s.targets = {"t1", "t2"};
  std::vector<float> a1 = {1, 2, 3, 4, 5, 6}, b1 = {0.5f, -1, 2, 7, 8, 9};
  s.lora_a.emplace("t1", mx::array(a1.data(), mx::Shape{3, 2}));
  s.lora_b.emplace("t1", mx::array(b1.data(), mx::Shape{2, 3}));
  // One bfloat16 matrix beside float32 ones, with three dimensions instead of two, shows that
  // types and shapes are stored per tensor.
  s.lora_a.emplace("t2", mx::astype(mx::full({2, 2, 1}, 0.25f), mx::bfloat16));
  s.lora_b.emplace("t2", mx::full({2, 1, 4}, -3.0f));
  return s;
}

TEST(AdapterFiles, ConfigurationLinesAndPythonReadsBothFiles) {
  testkit::TempDir dir;
  // Neither out nor adapter exists yet, so saving has to create both levels.
  const std::string d = (dir.path() / "out" / "adapter").string();
  save_lora_adapter(two_targets(), d, "/models/base");
  EXPECT_EQ(testkit::read_file(d + "/adapter_config.json"),
            "{\n"
            "  \"type\": \"qlora\",\n"
            "  \"rank\": 8,\n"
            "  \"alpha\": 16,\n"
            "  \"base_model\": \"/models/base\",\n"
            "  \"target_modules\": [\"t1\", \"t2\"]\n"
            "}\n");
  const std::string ref = (testkit::source_dir() / "win-tarvo-server/arch/testdata").string();
  const std::string out = python(
      "import sys, json\nsys.path.insert(0, '" + ref +
      "')\n"
      "from qwen35_reference import read_safetensors\n"
      "d='" +
      d +
      "'\n"
      "c=json.load(open(d+'/adapter_config.json'))\n"
      "t=read_safetensors(d+'/adapter_model.safetensors')\n"
      "print(c)\n"
      "for k in sorted(t): print(k, t[k][1], list(t[k][0].shape), t[k][0].ravel().tolist()[:3])\n");
  // Python shows alpha as the integer 16 because the file holds no decimal point. The tensors are
  // printed in sorted order, since the file's own order is not part of the check.
  EXPECT_EQ(out,
            "{'type': 'qlora', 'rank': 8, 'alpha': 16, 'base_model': '/models/base', "
            "'target_modules': ['t1', 't2']}\n"
            "t1.lora_a F32 [3, 2] [1.0, 2.0, 3.0]\n"
            "t1.lora_b F32 [2, 3] [0.5, -1.0, 2.0]\n"
            "t2.lora_a BF16 [2, 2, 1] [0.25, 0.25, 0.25]\n"
            "t2.lora_b F32 [2, 1, 4] [-3.0, -3.0, -3.0]\n");
}

TEST(AdapterFiles, RoundTripAndReplacement) {
  testkit::TempDir dir;
  const std::string d = dir.path().string();
  // This set has no targets and rank other than 8 is not expected to survive: after the second
  // save, only the second set's numbers and targets may be read back.
  LoRAState first;
  first.alpha = 1.0f;
  save_lora_adapter(first, d, "x");  // replaced below
  const LoRAState s = two_targets();
  save_lora_adapter(s, d, "/models/base");
  const LoRAState r = load_lora_adapter(d);
  EXPECT_EQ(r.rank, 8);
  EXPECT_EQ(r.alpha, 16.0f);
  std::vector<std::string> t = r.targets;
  // Loading lists the targets in map order, so they are sorted before the comparison.
  std::sort(t.begin(), t.end());
  EXPECT_EQ(t, (std::vector<std::string>{"t1", "t2"}));
  for (const char* n : {"t1", "t2"}) {
    EXPECT_EQ(r.lora_a.at(n).dtype(), s.lora_a.at(n).dtype());
    EXPECT_EQ(r.lora_a.at(n).shape(), s.lora_a.at(n).shape());
    EXPECT_EQ(to_vec(r.lora_a.at(n)), to_vec(s.lora_a.at(n)));
    EXPECT_EQ(to_vec(r.lora_b.at(n)), to_vec(s.lora_b.at(n)));
  }
}

TEST(AdapterFiles, EmptySetAlphaDigitsAndEscapes) {
  testkit::TempDir dir;
  const std::string d = dir.path().string();
  LoRAState e;
  e.rank = 4;
  e.alpha = 1.2345678f;
  const std::string base = std::string("C:\\models\\base \"q\"\t\x01\b\f\xc3\xa9");
  save_lora_adapter(e, d, base);
  const std::string cfg = testkit::read_file(d + "/adapter_config.json");
  EXPECT_NE(cfg.find("  \"alpha\": 1.23457,\n"), std::string::npos) << cfg;
  EXPECT_NE(
      cfg.find("  \"base_model\": \"C:\\\\models\\\\base \\\"q\\\"\\t\\u0001\\b\\f\xc3\xa9\",\n"),
      std::string::npos)
      << cfg;
  EXPECT_NE(cfg.find("  \"target_modules\": []\n"), std::string::npos);
  // Parsing must give back the original bytes, so the escapes are checked for meaning as well as
  // for spelling.
  EXPECT_EQ(json::parse(cfg)["base_model"].str, base);
  const LoRAState r = load_lora_adapter(d);
  EXPECT_EQ(r.rank, 4);
  // The digits dropped on saving are gone: the loaded alpha is 1.23457, not 1.2345678.
  EXPECT_EQ(r.alpha, 1.23457f);
  EXPECT_TRUE(r.targets.empty());
  // These values give a plain fraction, an exponent and a whole number. The offset of 9 below is
  // the length of the key with its quotes, colon and space.
  for (float a : {0.5f, 0.00001f, 32.0f}) {
    e.alpha = a;
    save_lora_adapter(e, d, "b");
    const std::string c = testkit::read_file(d + "/adapter_config.json");
    const std::string line = c.substr(c.find("\"alpha\": ") + 9);
    EXPECT_EQ(line.substr(0, line.find(',')), a == 0.5f ? "0.5" : a == 32.0f ? "32" : "1e-05");
  }
}

TEST(AdapterFiles, LoadingSkipsOtherSuffixesAndHalfPairsAndDefaultsMissingNumbers) {
  testkit::TempDir dir;
  const std::string d = dir.path().string();
  // One complete pair, one module with only its A matrix, one unknown suffix and one name without
  // a dot; only the first may become a target.
  mx::save_safetensors(d + "/adapter_model.safetensors", {{"m.x.lora_a", mx::zeros({2, 1})},
                                                          {"m.x.lora_b", mx::zeros({1, 2})},
                                                          {"m.y.lora_a", mx::zeros({2, 1})},
                                                          {"m.z.lora_c", mx::zeros({2, 1})},
                                                          {"nodot", mx::zeros({1})}});
  // Neither rank nor alpha is given, and both must then read as 0.
  testkit::write_file(dir.path() / "adapter_config.json", "{\"type\": \"qlora\"}\n");
  const LoRAState r = load_lora_adapter(d);
  EXPECT_EQ(r.rank, 0);
  EXPECT_EQ(r.alpha, 0.0f);
  EXPECT_EQ(r.targets, std::vector<std::string>{"m.x"});
  // The half pair is still loaded into its map; it is only left out of the targets.
  EXPECT_EQ(r.lora_a.count("m.y"), 1u);
  EXPECT_EQ(r.lora_a.count("m.z"), 0u);
  // The tensor file is still there, so the error has to come from reading the configuration.
  fs::remove(dir.path() / "adapter_config.json");
  try {
    load_lora_adapter(d);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "json: cannot open " + d + "/adapter_config.json");
  }
}

// Runs `fn` on a thread without the capability that lets root write anywhere (capabilities are
// per thread), so a directory's mode bits bind it as they bind any user.
void without_dac_override(const std::function<void()>& fn) {
  // The thread is joined before returning, so capturing by reference is fine. An exception leaving
  // fn would end the whole process, which is why the caller below catches inside it.
  std::thread([&] {
    // A pid of 0 means the calling thread. Version 3 of the interface passes the sets as two
    // 32-bit halves, hence the array of two; both capabilities cleared here lie in the first half.
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &hdr, data) == 0) {
      data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
      ::syscall(SYS_capset, &hdr, data);
    }
    fn();
  }).join();
}

TEST(AdapterFiles, AConfigurationThatCannotBeWrittenIsAnErrorNamingIt) {
  testkit::TempDir dir;
  const LoRAState s = two_targets();
  // Gives the error text of a save, or an empty string when nothing was thrown.
  auto message = [&](const std::string& d) -> std::string {
    std::string m;
    without_dac_override([&] {
      try {
        save_lora_adapter(s, d, "b");
      } catch (const std::exception& e) {
        m = e.what();
      }
    });
    return m;
  };
  // A directory in the way of the file.
  const std::string blocked = (dir.path() / "blocked").string();
  fs::create_directories(blocked + "/adapter_config.json");
  EXPECT_EQ(message(blocked), blocked + "/adapter_config.json: Is a directory");
  // Without its configuration the tensor file would pass for an adapter: it is taken back.
  EXPECT_FALSE(fs::exists(blocked + "/adapter_model.safetensors"));
  // The one remaining entry is the blocking directory itself, so no temporary file was left
  // either.
  EXPECT_EQ(std::distance(fs::directory_iterator(blocked), fs::directory_iterator()), 1);
  // A link in the way is replaced by the complete file, not written through (a full file
  // system is the disk-full test's).
  const std::string full = (dir.path() / "full").string();
  fs::create_directories(full);
  // Writes to /dev/full fail for lack of space, so a save that followed the link could not
  // succeed.
  fs::create_symlink("/dev/full", full + "/adapter_config.json");
  EXPECT_EQ(message(full), "");
  // symlink_status does not follow links, so this holds only if the link itself was replaced.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(full + "/adapter_config.json")));
  // A read-only directory: nothing can be written there, and the error names the file.
  const std::string ro = (dir.path() / "ro").string();
  fs::create_directories(ro);
  ::chmod(ro.c_str(), 0555);
  // The mode is restored right after the attempt and before the checks, so the temporary directory
  // can be removed even when one fails.
  const std::string m = message(ro);
  ::chmod(ro.c_str(), 0755);
  // The tensor file is attempted first and may be the one named, so only the prefix shared by both
  // file names is required.
  EXPECT_NE(m.find(ro + "/adapter_"), std::string::npos) << m;
  EXPECT_FALSE(fs::exists(ro + "/adapter_config.json"));
}

}  // namespace
}  // namespace quon
