// A small stand-in for libFuzzer's driver so fuzz targets run under ctest with g++:
// replays every file of the seed corpus, then feeds mutated inputs until the time is up.
// Usage: <target> [--seconds=N] [corpus-dir-or-file ...]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// Defined by the fuzz target linked with this driver. For an empty input the size is 0 and the
// pointer may be null.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {
std::vector<uint8_t> read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Makes one to four edits in place. On an empty input only the insert does anything, so that is
// how an empty seed starts to grow.
void mutate(std::vector<uint8_t>& v, std::mt19937_64& rng) {
  int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    switch (rng() % 5) {
      case 0:  // flip a byte
        if (!v.empty()) v[rng() % v.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 1:  // insert a random byte
        v.insert(v.begin() + (v.empty() ? 0 : rng() % (v.size() + 1)), static_cast<uint8_t>(rng()));
        break;
      case 2:  // erase a range
        if (!v.empty()) {
          size_t at = rng() % v.size();
          // Bounded by the bytes left: with 10 bytes and `at` 7, n is 1 to 3, so the erase never
          // runs past the end.
          size_t n = 1 + rng() % std::min<size_t>(8, v.size() - at);
          v.erase(v.begin() + at, v.begin() + at + n);
        }
        break;
      case 3:  // duplicate a range
        if (!v.empty() && v.size() < (1u << 16)) {
          size_t at = rng() % v.size();
          size_t n = 1 + rng() % std::min<size_t>(16, v.size() - at);
          // Copied out first, since a vector must not be given a range of its own elements to
          // insert.
          std::vector<uint8_t> piece(v.begin() + at, v.begin() + at + n);
          v.insert(v.begin() + rng() % (v.size() + 1), piece.begin(), piece.end());
        }
        break;
      default: {  // set an interesting byte
        static const uint8_t kBytes[] = {0, 0xff, 0x7f, 0x80, '"', '\\', '{', '}', '[', ']', ','};
        if (!v.empty()) v[rng() % v.size()] = kBytes[rng() % sizeof(kBytes)];
      }
    }
  }
}
}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  std::vector<std::vector<uint8_t>> corpus;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--seconds=", 10) == 0) {
      seconds = std::atof(argv[i] + 10);
      continue;
    }
    // A path that is neither a directory nor a regular file is passed over silently, and a
    // directory is read without its subdirectories.
    std::filesystem::path p(argv[i]);
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) {
      for (auto& e : std::filesystem::directory_iterator(p))
        if (e.is_regular_file()) corpus.push_back(read_all(e.path()));
    } else if (std::filesystem::is_regular_file(p, ec)) {
      corpus.push_back(read_all(p));
    }
  }
  // The seeds run unchanged before any mutation, so --seconds=0 is a pure replay.
  for (auto& c : corpus) LLVMFuzzerTestOneInput(c.data(), c.size());
  // The loop picks an entry by remainder of the corpus size, which must not be zero.
  if (corpus.empty()) corpus.emplace_back();
  // A fixed seed repeats the same sequence of inputs for the same corpus order; the time limit
  // only decides how far it gets.
  std::mt19937_64 rng(0x5eed);
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  uint64_t runs = 0;
  while (std::chrono::steady_clock::now() < end) {
    for (int k = 0; k < 64; ++k, ++runs) {
      std::vector<uint8_t> v = corpus[rng() % corpus.size()];
      mutate(v, rng);
      LLVMFuzzerTestOneInput(v.data(), v.size());
      // About one input in 16 joins the corpus, so edits pile up over generations; the size limit
      // keeps entries from growing without end.
      if (rng() % 16 == 0 && v.size() < (1u << 16)) corpus.push_back(std::move(v));
    }
  }
  std::printf("fuzz: %llu runs, %zu corpus entries, no crash\n",
              static_cast<unsigned long long>(runs), corpus.size());
  return 0;
}
