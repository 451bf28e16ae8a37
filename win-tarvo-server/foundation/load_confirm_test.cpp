// The large-model confirmation's texts and answers on each input path, and the progress bar's
// exact strings.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "win-tarvo-server/foundation/load_progress.h"

namespace quon {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

constexpr uint64_t kGiB = 1ULL << 30;

std::string notice(const char* mode, const char* estimated, const char* available) {
  return std::string(
             "\n--- Large model detected ---\n  Model:     /models/m\n  Weights:   1.00 GiB on "
             "disk\n  Estimated: ") +
         estimated + " GiB total (weights + KV + overhead)\n  Available: " + available +
         " GiB system RAM\n  Mode:      " + mode + "\n----------------------------\n";
}

// Points standard input at `fd` for the scope, with the stdio buffer forgotten.
struct StdinFrom {
  int saved = dup(0);
  explicit StdinFrom(int fd) {
    dup2(fd, 0);
    clearerr(stdin);
  }
  ~StdinFrom() {
    dup2(saved, 0);
    close(saved);
    clearerr(stdin);
  }
};

struct Answer {
  bool result;
  std::string err;
};

// Runs a confirmation that fits with standard input on a terminal where `typed` was entered;
// an empty `typed` closes the input instead.
Answer on_terminal(const std::string& typed) {
  int master = -1, slave = -1;
  EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  if (typed.empty()) {
    // End of input on a terminal: the line discipline's EOF character at the start of a line.
    const char eof = 4;
    EXPECT_EQ(write(master, &eof, 1), 1);
  } else {
    EXPECT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  }
  Answer a;
  {
    StdinFrom in(slave);
    CaptureStderr();
    a.result = confirm_large_model_load("/models/m", kGiB, 32 * kGiB, 8 * kGiB, false);
    a.err = GetCapturedStderr();
  }
  close(slave);
  close(master);
  return a;
}

TEST(LoadConfirm, ResidentLoadThatCannotFitIsRefusedWithoutAQuestion) {
  CaptureStderr();
  EXPECT_FALSE(confirm_large_model_load("/models/m", kGiB, 17 * kGiB, 16 * kGiB + kGiB / 2, false));
  EXPECT_EQ(GetCapturedStderr(),
            notice("resident (full RAM)", "16.50", "17.00") +
                "  REFUSED: resident load needs 16.50 GiB but only 16.00 GiB is safely "
                "available.\n  This model does not fit resident here. Relaunch with "
                "layer-streaming:\n  mlx-tarvo-server --config <model_dir>/stream.toml\n\n");
  CaptureStderr();
  EXPECT_FALSE(confirm_large_model_load("/models/m", kGiB, kGiB / 2, kGiB, false));
  EXPECT_NE(GetCapturedStderr().find("but only 0.00 GiB is safely available"), std::string::npos);
}

TEST(LoadConfirm, WithoutATerminalOrWhenNotInteractiveItProceeds) {
  const std::string proceed = "  (non-interactive -- proceeding automatically)\n\n";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    // Standard input from a pipe; streaming never refuses, whatever the sizes.
    StdinFrom in(fds[0]);
    CaptureStderr();
    EXPECT_TRUE(confirm_large_model_load("/models/m", kGiB, kGiB, 64 * kGiB, true));
    EXPECT_EQ(GetCapturedStderr(),
              notice("layer-streaming (slower, SSD-backed)", "64.00", "1.00") + proceed);
  }
  close(fds[0]);
  close(fds[1]);
  // A load asked for over HTTP proceeds even with a terminal on standard input.
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  {
    StdinFrom in(slave);
    set_load_confirm_interactive(false);
    CaptureStderr();
    EXPECT_TRUE(confirm_large_model_load("/models/m", kGiB, 32 * kGiB, 8 * kGiB, false));
    EXPECT_EQ(GetCapturedStderr(), notice("resident (full RAM)", "8.00", "32.00") + proceed);
    set_load_confirm_interactive(true);
  }
  close(slave);
  close(master);
}

TEST(LoadConfirm, OnATerminalTheFirstTypedCharacterDecides) {
  const std::string asked = notice("resident (full RAM)", "8.00", "32.00") + "  Proceed? [Y/n] ";
  struct Case {
    const char* typed;
    bool result;
    const char* after;
  } cases[] = {
      {"n\n", false, "  Cancelled by user.\n"},
      {"\n", true, ""},
      {"y\n", true, ""},
      {"Yes\n", true, ""},
      {"", true, ""},  // end of input
  };
  for (const Case& c : cases) {
    const Answer a = on_terminal(c.typed);
    EXPECT_EQ(a.result, c.result) << c.typed;
    EXPECT_EQ(a.err, asked + c.after) << c.typed;
  }
}

TEST(LoadProgress, BarStrings) {
  struct Case {
    int done, total;
    uint64_t bytes, all;
    std::string out;
  } cases[] = {
      {1, 3, 0, 0, "\r  [=========>                    ]  33% (shard 1/3, 0.0/0.0 GiB)"},
      {3, 3, 0, 0, "\r  [==============================] 100% (shard 3/3, 0.0/0.0 GiB)\n"},
      {0, 2, 0, 2 * kGiB, "\r  [>                             ]   0% (shard 0/2, 0.0/2.0 GiB)"},
      {1, -1, 0, 0, ""},
  };
  for (const Case& c : cases) {
    CaptureStderr();
    print_load_progress(c.done, c.total, c.bytes, c.all);
    EXPECT_EQ(GetCapturedStderr(), c.out);
  }
}

}  // namespace
}  // namespace quon
