// Myers line diff and its rendering in the unified format.
#include "vesk/tool/files/diff.h"

#include <algorithm>
#include <vector>

namespace vesk::tool::diff {
namespace {

// Besides the context printed, this decides when neighbouring changes share a hunk: up to twice
// this many equal lines between them are kept inside one.
constexpr std::size_t kContext = 3;

// Lines with their own endings; the last may lack one.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    // The line feed stays in the view, so "x" and "x\n" compare unequal and a change of only the
    // final line feed shows up in the diff.
    std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    out.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

// The values are the signs of the unified format; unified_diff casts an Op straight to the printed
// character.
enum class Op : char { Equal = ' ', Del = '-', Ins = '+' };

// Minimal edit script between a and b (Myers' greedy algorithm over the middle part that
// remains after the common prefix and suffix are taken off).
std::vector<Op> edit_script(const std::vector<std::string_view>& a,
                            const std::vector<std::string_view>& b) {
  std::size_t pre = 0;
  while (pre < a.size() && pre < b.size() && a[pre] == b[pre]) ++pre;
  std::size_t suf = 0;
  // The suffix may use only lines the prefix left over. For a = {x} and b = {x, x} the prefix
  // takes one line and the suffix none, so no line of a is counted twice.
  while (suf < a.size() - pre && suf < b.size() - pre &&
         a[a.size() - 1 - suf] == b[b.size() - 1 - suf])
    ++suf;
  const long n = static_cast<long>(a.size() - pre - suf);
  const long m = static_cast<long>(b.size() - pre - suf);
  auto A = [&](long i) { return a[pre + i]; };
  auto B = [&](long j) { return b[pre + j]; };

  std::vector<Op> mid;
  // With one side used up, the rest is pure removal or pure insertion and needs no search.
  if (n == 0 || m == 0) {
    mid.assign(n, Op::Del);
    mid.insert(mid.end(), m, Op::Ins);
  } else {
    const long max = n + m;
    // v[max + k] is the furthest x reached on diagonal k = x - y; the offset max keeps the index
    // from going negative. The zeros matter: step 0 reads v[max + 1] and so starts at x = 0.
    std::vector<long> v(2 * max + 2, 0);
    std::vector<std::vector<long>> trace;
    long found_d = -1;
    for (long d = 0; d <= max && found_d < 0; ++d) {
      // Copies only the diagonals -d to d, the ones the walk back can ask for. The copies grow
      // with the square of the number of edits, so very different texts cost much memory.
      trace.emplace_back(v.begin() + (max - d), v.begin() + (max + d + 1));
      for (long k = -d; k <= d; k += 2) {
        long x;
        // Reaches diagonal k either by an insertion from k + 1, which keeps x, or by a deletion
        // from k - 1, which raises it, taking the neighbour that got further. The outermost
        // diagonals have only one neighbour; a tie goes to the deletion.
        if (k == -d || (k != d && v[max + k - 1] < v[max + k + 1]))
          x = v[max + k + 1];
        else
          x = v[max + k - 1] + 1;
        long y = x - k;
        while (x < n && y < m && A(x) == B(y)) ++x, ++y;
        v[max + k] = x;
        if (x >= n && y >= m) {
          found_d = d;
          break;
        }
      }
    }
    // Walk back through the snapshots (trace[d] holds V before step d, for k in [-d, d]).
    long x = n, y = m;
    for (long d = found_d; d > 0; --d) {
      const std::vector<long>& pv = trace[d];  // V after step d-1, indices k+d
      auto at = [&](long k) { return pv[k + d]; };
      long k = x - y;
      long prev_k;
      // Must make the same choice as the forward search, ties included, or the walk leaves the
      // path that was found.
      if (k == -d || (k != d && at(k - 1) < at(k + 1)))
        prev_k = k + 1;
      else
        prev_k = k - 1;
      long prev_x = at(prev_k);
      long prev_y = prev_x - prev_k;
      // Undoes the run of equal lines that followed the edit of this step, then the edit itself is
      // recorded.
      while (x > prev_x && y > prev_y) {
        mid.push_back(Op::Equal);
        --x, --y;
      }
      // An insertion uses up a line of b only, so x is unchanged; otherwise a line of a was
      // removed.
      mid.push_back(x == prev_x ? Op::Ins : Op::Del);
      x = prev_x;
      y = prev_y;
    }
    while (x > 0 && y > 0) {
      mid.push_back(Op::Equal);
      --x, --y;
    }
    // The walk went from the end to the start, so the script is turned round.
    std::reverse(mid.begin(), mid.end());
  }
  std::vector<Op> out(pre, Op::Equal);
  out.insert(out.end(), mid.begin(), mid.end());
  out.insert(out.end(), suf, Op::Equal);
  // Within each run of changes, removals come before additions, as GNU diff prints them.
  for (std::size_t i = 0; i < out.size();) {
    if (out[i] == Op::Equal) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < out.size() && out[j] != Op::Equal) ++j;
    // Reordering is harmless inside a run without equal lines, since each entry just takes the
    // next line of its own side: "+-+" becomes "-++" and still uses the same lines.
    std::stable_partition(out.begin() + i, out.begin() + j, [](Op o) { return o == Op::Del; });
    i = j;
  }
  return out;
}

// Writes the line range of a hunk header from a 1-based start. A count of 1 is left out, and an
// empty range names the line before it, so range(1, 0) gives "0,0" for an empty file.
std::string range(std::size_t start, std::size_t count) {
  if (count == 1) return std::to_string(start);
  if (count == 0) return std::to_string(start == 0 ? 0 : start - 1) + ",0";
  return std::to_string(start) + "," + std::to_string(count);
}

void put_line(std::string& out, char sign, std::string_view line) {
  out += sign;
  out += line;
  if (!line.ends_with('\n')) out += "\n\\ No newline at end of file\n";
}

}  // namespace

std::string unified_diff(std::string_view label, std::string_view old_text,
                         std::string_view new_text) {
  auto a = lines_of(old_text);
  auto b = lines_of(new_text);
  std::vector<Op> ops = edit_script(a, b);
  // Positions in `ops` of changed entries, grouped into hunks.
  std::string out;
  std::size_t i = 0;
  std::size_t ai = 0, bi = 0;  // line indices reached at ops[i]
  // a_at[k] and b_at[k] count the lines of each side used before ops[k]. The extra last entry lets
  // a hunk that ends at ops.size() take its counts by subtraction.
  std::vector<std::size_t> a_at(ops.size() + 1), b_at(ops.size() + 1);
  for (std::size_t k = 0; k < ops.size(); ++k) {
    a_at[k] = ai;
    b_at[k] = bi;
    if (ops[k] != Op::Ins) ++ai;
    if (ops[k] != Op::Del) ++bi;
  }
  a_at[ops.size()] = ai;
  b_at[ops.size()] = bi;
  while (i < ops.size()) {
    while (i < ops.size() && ops[i] == Op::Equal) ++i;
    if (i == ops.size()) break;
    std::size_t first = i;
    std::size_t last = i;  // last changed op of the hunk
    std::size_t k = i;
    while (k < ops.size()) {
      if (ops[k] != Op::Equal) {
        last = k;
        ++k;
        continue;
      }
      std::size_t run = 0;
      while (k + run < ops.size() && ops[k + run] == Op::Equal) ++run;
      // Ends the hunk at a gap of more than 6 equal lines or at the tail of the script. With 6
      // lines between two changes their contexts touch and one hunk holds both; with 7 there are
      // two hunks and one line is left out.
      if (k + run == ops.size() || run > 2 * kContext) break;
      k += run;
    }
    std::size_t from = first >= kContext ? first - kContext : 0;
    std::size_t to = std::min(ops.size(), last + 1 + kContext);
    std::size_t a_count = a_at[to] - a_at[from];
    std::size_t b_count = b_at[to] - b_at[from];
    if (out.empty()) {
      out += "--- a/" + std::string(label) + "\n";
      out += "+++ b/" + std::string(label) + "\n";
    }
    out +=
        "@@ -" + range(a_at[from] + 1, a_count) + " +" + range(b_at[from] + 1, b_count) + " @@\n";
    for (std::size_t q = from; q < to; ++q) {
      if (ops[q] == Op::Ins)
        put_line(out, '+', b[b_at[q]]);
      else
        put_line(out, static_cast<char>(ops[q]), a[a_at[q]]);
    }
    // The next hunk cannot overlap this one: more than 6 equal lines lie between their changes and
    // each takes at most 3.
    i = to;
  }
  return out;
}

std::string new_file_preview(std::string_view path, std::string_view content) {
  if (content.empty()) return {};
  auto lines = lines_of(content);
  while (path.starts_with('/')) path.remove_prefix(1);
  std::string out = "--- /dev/null\n+++ b/" + std::string(path) + "\n";
  // The old side is the empty range "0,0"; the new side is "1" for a single line and, for example,
  // "1,3" for three.
  out += "@@ -0,0 +" + range(1, lines.size()) + " @@\n";
  for (auto l : lines) put_line(out, '+', l);
  return out;
}

}  // namespace vesk::tool::diff
