/*
 * Builds, for each layer, the ascending list of expert ids that pruning keeps, from one of three
 * sources. plan_from_reap sums scores per expert from a text file and plan_from_aimer derives
 * scores from the quantisation scales in the shards; both rank them with top_by_score.
 * plan_from_hope fills a symmetric pair matrix per layer and lets hope_qp choose which experts to
 * drop, with capped_simplex_proj holding each step inside the constraints. Each source requires 1
 * <= keep < n_experts, and malformed statistics rows throw.
 */
#include "win-tarvo-server/quant/prune_plan.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <set>
#include <sstream>
#include <stdexcept>

#include "tensor/dtype.h"

namespace fs = std::filesystem;

namespace quon::prune {
namespace {

// Ids by score, largest first (stable: equal scores keep ascending ids), the first `keep`
// returned ascending.
std::vector<int32_t> top_by_score(const std::vector<double>& score, int keep) {
  // Scores {3, 5, 5, 1} with keep 2 rank as 1, 2, 0, 3 and return {1, 2}. The caller must ensure
  // keep <= score.size(), or the resize would pad the list with id 0.
  std::vector<int32_t> ids(score.size());
  std::iota(ids.begin(), ids.end(), 0);
  std::stable_sort(ids.begin(), ids.end(), [&](int32_t a, int32_t b) { return score[a] > score[b]; });
  ids.resize(static_cast<size_t>(keep));
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Whole-token integer reads: the stream must consume the token completely.
template <typename T>
bool read_int(std::istringstream& in, T& out) {
  std::string tok;
  if (!(in >> tok)) return false;
  try {
    size_t used = 0;
    if constexpr (std::is_same_v<T, uint64_t>) {
      // std::stoull accepts a minus sign and wraps, so "-1" would otherwise be read as
      // 18446744073709551615.
      if (tok[0] == '-') return false;
      out = std::stoull(tok, &used);
    } else if constexpr (std::is_same_v<T, int64_t>) {
      out = std::stoll(tok, &used);
    } else {
      out = std::stoi(tok, &used);
    }
    // The number parsers stop at the first character they cannot use; comparing lengths rejects
    // "12x", which would otherwise pass as 12.
    return used == tok.size();
  } catch (const std::exception&) {
    return false;
  }
}

bool read_double(std::istringstream& in, double& out) {
  std::string tok;
  if (!(in >> tok)) return false;
  try {
    size_t used = 0;
    out = std::stod(tok, &used);
    return used == tok.size();
  } catch (const std::exception&) {
    return false;
  }
}

double scale_value(const uint8_t* p, const std::string& dtype) {
  // Copied with memcpy because the bytes in the blob need not be aligned for a float.
  if (dtype == "F32") {
    float f;
    std::memcpy(&f, p, 4);
    return f;
  }
  uint16_t bits;
  std::memcpy(&bits, p, 2);
  if (dtype == "F16") return static_cast<float>(::tensor::float16_t::from_bits(bits));
  // A BF16 value is the upper half of an F32, so shifting restores it exactly: 0x3F80 becomes
  // 0x3F800000, which is 1.0.
  uint32_t wide = static_cast<uint32_t>(bits) << 16;
  float f;
  std::memcpy(&f, &wide, 4);
  return f;
}

}  // namespace

ExpertKeepPlan plan_from_reap(const std::string& stats_path, int n_experts, int keep) {
  std::ifstream in(stats_path);
  if (!in) throw std::runtime_error("cannot open REAP stats: " + stats_path);
  if (keep < 1 || keep >= n_experts) throw std::runtime_error("invalid expert cut");
  std::map<int32_t, std::vector<double>> scores;
  std::map<int32_t, std::set<int32_t>> seen;
  std::string line;
  int64_t row = 0;
  while (std::getline(in, line)) {
    ++row;
    std::istringstream fields(line);
    int32_t layer = 0, expert = 0;
    int64_t count = 0;
    double value = 0;
    std::string extra;
    const bool ok = read_int(fields, layer) && read_int(fields, expert) &&
                    read_int(fields, count) && read_double(fields, value) && !(fields >> extra);
    // Anything outside these ranges stops the whole run with its row number. An expert id past
    // n_experts would index beyond the score vector below.
    if (!ok || layer < 0 || expert < 0 || expert >= n_experts || count <= 0 ||
        !std::isfinite(value) || value < 0) {
      throw std::runtime_error("invalid REAP row " + std::to_string(row) + " of " + stats_path +
                               ": \"" + line + "\"");
    }
    auto& s = scores[layer];
    if (s.empty()) s.assign(static_cast<size_t>(n_experts), 0.0);
    // Several rows for one expert add up. The value is taken as it stands, without weighting by
    // count.
    s[static_cast<size_t>(expert)] += value;
    seen[layer].insert(expert);
  }
  if (in.bad() || scores.empty()) throw std::runtime_error("empty or unreadable REAP profile");
  ExpertKeepPlan plan;
  for (const auto& [layer, s] : scores) {
    // Experts without a row score 0 and would fill the remaining places by lowest id alone. With
    // keep 6 and rows for only 5 experts, the layer is refused.
    if (seen[layer].size() < static_cast<size_t>(keep)) {
      throw std::runtime_error("insufficient expert coverage for cut");
    }
    plan[layer] = top_by_score(s, keep);
  }
  return plan;
}

std::vector<double> capped_simplex_proj(const std::vector<double>& values, double total) {
  if (values.empty()) return {};
  // At this lower end each value minus the shift is at least 1, so the clamped sum is the full
  // size; at the upper end it is 0. Any total between those is therefore bracketed.
  double lo = *std::min_element(values.begin(), values.end()) - 1.0;
  double hi = *std::max_element(values.begin(), values.end());
  auto clamp01 = [](double a) { return std::min(1.0, std::max(0.0, a)); };
  for (int it = 0; it < 100; ++it) {
    const double t = (lo + hi) / 2;
    double s = 0;
    for (double v : values) s += clamp01(v - t);
    // The sum falls as the shift grows, so a sum that is too large moves the lower end up. For
    // {0.9, 0.5, 0.1} and total 1 the shift settles at 0.2, giving {0.7, 0.3, 0}.
    if (total < s) {
      lo = t;
    } else {
      hi = t;
    }
  }
  const double t = (lo + hi) / 2;
  std::vector<double> out(values.size());
  for (size_t i = 0; i < values.size(); ++i) out[i] = clamp01(values[i] - t);
  return out;
}

std::vector<int> hope_qp(const std::vector<double>& m, int n, int cut) {
  const size_t un = static_cast<size_t>(n);
  // The tiny floor keeps the division by l defined when the matrix is all zeros.
  double l = 1e-12;
  for (size_t i = 0; i < un; ++i) {
    double row = 0;
    for (size_t j = 0; j < un; ++j) row += std::fabs(m[i * un + j]);
    // Twice the largest absolute row sum bounds the curvature of x'Mx for a symmetric matrix, so a
    // step of 1/l does not overshoot.
    l = std::max(l, 2 * row);
  }
  // The start already meets the constraints: 8 experts with cut 2 begin at 0.25 each.
  std::vector<double> x(un, static_cast<double>(cut) / n), y(un);
  for (int it = 0; it < 2000; ++it) {
    for (size_t i = 0; i < un; ++i) {
      double g = 0;
      for (size_t j = 0; j < un; ++j) g += m[i * un + j] * x[j];
      // The step goes into y, since every gradient entry of this round must see the same old x.
      y[i] = x[i] - 2 * g / l;
    }
    x = capped_simplex_proj(y, cut);
  }
  std::vector<int> ids(un);
  std::iota(ids.begin(), ids.end(), 0);
  std::stable_sort(ids.begin(), ids.end(), [&](int a, int b) { return x[a] > x[b]; });
  // A large x marks an expert to drop, so the first `cut` ids of the ranking go and the rest
  // survive. On equal values the lower ids are dropped first.
  std::vector<int> kept(ids.begin() + cut, ids.end());
  std::sort(kept.begin(), kept.end());
  return kept;
}

ExpertKeepPlan plan_from_hope(const std::string& stats_path, int n_experts, int keep) {
  std::ifstream in(stats_path);
  if (!in) throw std::runtime_error("cannot open HOPE stats: " + stats_path);
  if (keep < 1 || keep >= n_experts) throw std::runtime_error("invalid expert cut");
  const size_t un = static_cast<size_t>(n_experts);
  std::map<int32_t, std::vector<double>> pairs;
  std::string line;
  while (std::getline(in, line)) {
    const std::runtime_error bad("invalid HOPE row: " + line);
    std::istringstream fields(line);
    std::string tag;
    if (!(fields >> tag) || tag.size() != 1 || (tag != "E" && tag != "P")) throw bad;
    // Only the "P" rows, which hold expert pairs, enter the matrix; "E" rows are passed over
    // without parsing their fields.
    if (tag == "E") continue;
    int32_t layer = 0, i = 0, j = 0;
    uint64_t count = 0;
    double sum = 0;
    const bool ok = read_int(fields, layer) && read_int(fields, i) && read_int(fields, j) &&
                    read_int(fields, count) && read_double(fields, sum);
    // A pair must come with i <= j, so each has one spelling in the file.
    if (!ok || layer < 0 || i < 0 || i > j || j >= n_experts || count == 0 ||
        !std::isfinite(sum)) {
      throw bad;
    }
    auto& mat = pairs[layer];
    if (mat.empty()) mat.assign(un * un, 0.0);
    const double v = sum / static_cast<double>(count);
    // The mean is stored on both sides of the diagonal, giving hope_qp the symmetric matrix it
    // expects. Pairs with no row stay 0, and a repeated pair replaces the earlier value.
    mat[static_cast<size_t>(i) * un + static_cast<size_t>(j)] = v;
    mat[static_cast<size_t>(j) * un + static_cast<size_t>(i)] = v;
  }
  if (pairs.empty()) throw std::runtime_error("empty HOPE profile");
  ExpertKeepPlan plan;
  for (const auto& [layer, mat] : pairs) {
    // hope_qp takes the number to drop, not the number to keep; the check on keep holds it between
    // 1 and n_experts - 1.
    const std::vector<int> kept = hope_qp(mat, n_experts, n_experts - keep);
    plan[layer] = std::vector<int32_t>(kept.begin(), kept.end());
  }
  return plan;
}

ExpertKeepPlan plan_from_aimer(const std::string& model_dir, int n_experts, int keep) {
  if (keep < 1 || keep >= n_experts) throw std::runtime_error("invalid expert cut");
  struct Sums {
    std::vector<double> abs, sq;
    std::vector<int64_t> count;
  };
  std::map<int32_t, Sums> layers;
  const size_t un = static_cast<size_t>(n_experts);
  for (const fs::directory_entry& d : fs::directory_iterator(model_dir)) {
    const std::string file = d.path().filename().string();
    if (d.path().extension() != ".safetensors" || file.rfind("._", 0) == 0) continue;
    for (const StTensorEntry& e : read_st_header(d.path().string())) {
      const int layer = layer_of(e.name);
      const bool scales = e.name.size() >= 7 &&
                          e.name.compare(e.name.size() - 7, 7, ".scales") == 0;
      if (layer < 0 || e.name.find(".mlp.switch_mlp.") == std::string::npos || !scales ||
          e.shape.empty() || e.shape[0] != un) {
        continue;
      }
      // Scales are read in the type the header gives them; a checkpoint of another type cannot
      // be scored, so it is refused rather than read as the wrong numbers.
      const size_t width = e.dtype == "F32" ? 4 : (e.dtype == "BF16" || e.dtype == "F16") ? 2 : 0;
      if (width == 0) {
        throw std::runtime_error("aimer: unsupported scales dtype " + e.dtype + " in " + e.name);
      }
      Sums& s = layers[layer];
      if (s.count.empty()) {
        s.abs.assign(un, 0.0);
        s.sq.assign(un, 0.0);
        s.count.assign(un, 0);
      }
      const qck::OutBlob blob = read_rows(e, {});
      const size_t elems = blob.data.size() / width;
      if (elems < un) continue;
      // Elements per expert. A BF16 tensor of shape [8, 4, 16] has 512 elements, so per is 64 and
      // expert 3 starts at element 192, byte 384.
      const size_t per = elems / un;
      for (size_t x = 0; x < un; ++x) {
        for (size_t k = 0; k < per; ++k) {
          const double v = scale_value(blob.data.data() + (x * per + k) * width, e.dtype);
          s.abs[x] += std::fabs(v);
          s.sq[x] += v * v;
        }
        // The counts run over all matching tensors of the layer, so each element weighs the same
        // whichever tensor it came from.
        s.count[x] += static_cast<int64_t>(per);
      }
    }
  }
  if (layers.empty()) {
    throw std::runtime_error("no routed-expert scales found (wrong model layout?)");
  }
  ExpertKeepPlan plan;
  for (const auto& [layer, s] : layers) {
    std::vector<double> score(un, 0.0);
    for (size_t x = 0; x < un; ++x) {
      if (s.count[x] < 1) continue;
      const double c = static_cast<double>(s.count[x]);
      const double rms = std::sqrt(s.sq[x] / c);
      // Experts whose scales are all zero keep score 0, which avoids dividing by zero.
      if (rms <= 0) continue;
      // Mean magnitude over root mean square: scales {1, 1} score 1, while {0, 2} score 1/1.414,
      // about 0.71. Even magnitudes therefore rank above uneven ones.
      score[x] = (s.abs[x] / c) / rms;
    }
    plan[layer] = top_by_score(score, keep);
  }
  return plan;
}

}  // namespace quon::prune
