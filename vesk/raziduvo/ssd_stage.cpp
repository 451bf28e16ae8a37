/*
 * Copies a model directory into a local cache and returns the path of a copy checked against its
 * source. stage() lists the source in a manifest of paths, sizes and digests, reuses a cached
 * entry that still matches, and otherwise makes room, copies into a staging area, verifies and
 * renames the copy into place. Room is made by removing the least recently modified entries,
 * leaving out those that are served or named on a running server's command line. The same manifest
 * code serves completeness checks, verification and the age of entries, so a change to what it
 * lists affects all three.
 */
#include "vesk/raziduvo/ssd_stage.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <limits>

#include "vesk/raziduvo/copy_tree.h"
#include "vesk/raziduvo/serve_path.h"
#include "vesk/raziduvo/unfinished.h"
#include "vesk/util/crypto.h"
#include "vesk/util/env_lock.h"
#include "vesk/util/platform.h"
#include "vesk/util/utf8.h"

namespace vesk::raziduvo::ssd_stage {
namespace fs = std::filesystem;
namespace {

constexpr std::uint64_t kMargin = 2147483648ull;
constexpr std::uint64_t kBlock = 65536;
// Exactly two blocks, so the first and last block of a larger file never overlap.
constexpr std::uint64_t kWholeLimit = 131072;

std::string os_text(const std::error_code& ec) { return Error::io(ec).message(); }

// Adds the reserve to keep free beyond the copy itself. Near the top of the range the sum
// saturates at the maximum instead of wrapping to a small number that would look easy to satisfy.
std::uint64_t with_margin(std::uint64_t need) {
  return need > std::numeric_limits<std::uint64_t>::max() - kMargin
             ? std::numeric_limits<std::uint64_t>::max()
             : need + kMargin;
}

bool ends_with(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

// Falls back to the path as given when it cannot be resolved, for example because it does not
// exist.
fs::path canonical_or_self(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

// The remainder of `p` after `base`, when `p` lies under it component by component.
std::optional<fs::path> remainder_under(const fs::path& p, const fs::path& base) {
  auto pi = p.begin();
  for (auto bi = base.begin(); bi != base.end(); ++bi, ++pi) {
    if (bi->empty()) continue;
    if (pi == p.end() || *pi != *bi) return std::nullopt;
  }
  fs::path rest;
  for (; pi != p.end(); ++pi) rest /= *pi;
  return rest;
}

// Appends one entry per file below `dir`, with its path relative to `root`. Directories are
// descended into but get no entry, so an empty one leaves no trace in the manifest. The first
// error ends the whole walk, since a partial list could not be compared.
Result<void> walk(const fs::path& root, const fs::path& dir,
                  std::vector<manifest::entry::FileEntry>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(Error::cli("read " + dir.string() + ": " + os_text(ec)));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(Error::cli("dirent " + dir.string() + ": " + os_text(ec)));
    std::error_code tec;
    const auto st = it->symlink_status(tec);
    // The status is that of the link itself, so links are neither followed nor listed, and a link
    // cycle cannot trap the recursion.
    if (fs::is_symlink(st)) continue;
    if (fs::is_directory(st)) {
      auto r = walk(root, it->path(), out);
      if (!r) return r;
      continue;
    }
    const std::uint64_t size = it->file_size(tec);
    auto digest = manifest::entry::sample_digest(it->path(), size);
    if (!digest) {
      return fail(Error::cli("sample " + it->path().string() + ": " + digest.error().message()));
    }
    const std::string full = it->path().string();
    const std::string prefix = root.string();
    std::string rel = full;
    if (full.rfind(prefix, 0) == 0) {
      rel = full.substr(prefix.size());
      while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
    }
    out.push_back({util::to_utf8_lossy(rel), size, std::move(*digest)});
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops without running
  // its body again; the error has to be picked up here.
  if (ec) return fail(Error::cli("dirent " + dir.string() + ": " + os_text(ec)));
  return {};
}

Result<std::uint64_t> free_space(const fs::path& p) {
  auto f = platform::free_bytes(p);
  if (!f) return fail(Error::cli("statvfs " + p.string() + ": " + os_text(f.error())));
  return *f;
}

}  // namespace

namespace manifest {
namespace entry {
// Hashes the size, then the content: all of it up to 131072 bytes, otherwise only the first and
// last 65536. Large weights are thus compared without being read in full; of a 1 GB file only 128
// KB is read. A file too short for its stated size in the large case is an error.
Result<std::string> sample_digest(const fs::path& path, std::uint64_t size) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(Error::io(errno != 0 ? errno : EIO));
  util::crypto::Sha256 h;
  char len[8];
  // The size is laid out lowest byte first, whatever the machine's byte order: 258 becomes 2, 1,
  // then six zeros.
  for (int i = 0; i < 8; ++i) len[i] = static_cast<char>((size >> (8 * i)) & 0xff);
  h.update(std::string_view(len, 8));
  if (size > kWholeLimit) {
    std::string block(kBlock, '\0');
    if (!in.read(block.data(), static_cast<std::streamsize>(kBlock))) {
      return fail(Error::io_message("short read"));
    }
    h.update(block);
    in.seekg(-static_cast<std::streamoff>(kBlock), std::ios::end);
    if (!in || !in.read(block.data(), static_cast<std::streamsize>(kBlock))) {
      return fail(Error::io_message("short read"));
    }
    h.update(block);
  } else {
    std::string buf(64 * 1024, '\0');
    // The last read usually comes up short and fails, yet still holds data; gcount() keeps that
    // tail from being lost.
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
      h.update(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
    }
  }
  return util::crypto::hex(h.finish());
}
}  // namespace entry

namespace build {
Result<Manifest> build(const fs::path& root) {
  Manifest m;
  auto r = walk(root, root, m.entries);
  if (!r) return fail(r.error());
  // Directory order is arbitrary. Sorting gives equal trees equal lists, which verify() needs to
  // compare them index by index.
  std::sort(m.entries.begin(), m.entries.end(),
            [](const auto& a, const auto& b) { return a.rel_path < b.rel_path; });
  for (const auto& e : m.entries) m.total_bytes += e.size;
  return m;
}
}  // namespace build

namespace required {
// Checks a manifest before anything is copied. The config.json must sit at the top level because
// the whole relative path is compared, while weights may lie in a subdirectory. Empty files are
// refused only for the three payload extensions.
Result<void> check(const build::Manifest& m) {
  const auto& es = m.entries;
  if (std::none_of(es.begin(), es.end(), [](const auto& e) { return e.rel_path == "config.json"; }))
    return fail(Error::cli("model incomplete: missing config.json"));
  if (std::none_of(es.begin(), es.end(), [](const auto& e) {
        return ends_with(e.rel_path, ".safetensors") || ends_with(e.rel_path, ".npz");
      }))
    return fail(Error::cli("model incomplete: no .safetensors/.npz weights"));
  for (const auto& e : es) {
    const bool payload = ends_with(e.rel_path, ".json") || ends_with(e.rel_path, ".safetensors") ||
                         ends_with(e.rel_path, ".npz");
    if (payload && e.size == 0) return fail(Error::cli("model incomplete: zero-length " + e.rel_path));
  }
  return {};
}
}  // namespace required
}  // namespace manifest

namespace paths {
namespace cache_root {
fs::path cache_root() {
  auto v = util::env::get("VESK_SSD_CACHE_ROOT");
  // An empty or non-UTF-8 value counts as unset and falls through to the home directory.
  if (v && !v->empty() && util::is_valid_utf8(*v)) return fs::path(*v);
  return platform::home_dir().value_or(fs::path(".")) / ".vesk" / "active-cache";
}
}  // namespace cache_root
namespace staging_root {
// Lies inside the cache root, which is why eviction and the reclaim guard both have to exclude
// this name.
fs::path staging_root() { return cache_root::cache_root() / ".staging"; }
}  // namespace staging_root
namespace entry_name {
// Resolving the path first gives a link and its target the same entry. The hash covers the whole
// path, so /a/m and /b/m can be told apart although both begin with "m-".
std::string entry_name(const fs::path& model) {
  const fs::path c = canonical_or_self(model);
  const std::string last = c.filename().string();
  const std::string base = util::is_valid_utf8(last) ? last : "model";
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char b : util::to_utf8_lossy(c.string())) {
    h ^= b;
    h *= 0x100000001b3ull;
  }
  // Folds the 64-bit hash to 32 bits by xoring its halves, which makes exactly eight hex digits;
  // hex[9] leaves room for the terminator.
  const auto d = static_cast<std::uint32_t>((h & 0xffffffffull) ^ (h >> 32));
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", d);
  return base + "-" + hex;
}
}  // namespace entry_name
namespace entry_dir {
fs::path entry_dir(const fs::path& model) {
  return cache_root::cache_root() / entry_name::entry_name(model);
}
}  // namespace entry_dir
}  // namespace paths

namespace verify {
Result<void> verify(const fs::path& dir, const manifest::build::Manifest& e) {
  auto a = manifest::build::build(dir);
  if (!a) return fail(a.error());
  // Equal counts must be established first, because the loop below indexes both lists with one
  // counter.
  if (a->entries.size() != e.entries.size()) {
    return fail(Error::cli("staging verify failed: " + std::to_string(a->entries.size()) +
                           " files staged, " + std::to_string(e.entries.size()) + " expected"));
  }
  for (std::size_t i = 0; i < e.entries.size(); ++i) {
    const auto& x = e.entries[i];
    const auto& y = a->entries[i];
    if (x.rel_path != y.rel_path) {
      return fail(Error::cli("staging verify failed: expected " + x.rel_path + ", found " +
                             y.rel_path));
    }
    if (x.size != y.size) {
      return fail(Error::cli("staging verify failed: " + x.rel_path + " is " +
                             std::to_string(y.size) + " bytes, expected " +
                             std::to_string(x.size)));
    }
    if (x.digest != y.digest) {
      return fail(Error::cli("staging verify failed: " + x.rel_path + " content mismatch"));
    }
  }
  return {};
}
}  // namespace verify

namespace server {
namespace model_arg_of {
// Takes the word after the first "--model", for command lines that name one of the two servers.
// "mlx_lm.server --model /m/a --port 1" gives "/m/a"; "--model" as the last word gives nothing,
// and so does the joined form "--model=/m/a".
std::optional<std::string> model_arg_of(std::string_view line) {
  if (line.find("mlx-tarvo-server") == std::string_view::npos &&
      line.find("mlx_lm.server") == std::string_view::npos)
    return std::nullopt;
  std::vector<std::string> tokens;
  std::string cur;
  for (char c : line) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      if (!cur.empty()) tokens.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) tokens.push_back(std::move(cur));
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i] == "--model") {
      if (i + 1 < tokens.size()) return tokens[i + 1];
      return std::nullopt;
    }
  }
  return std::nullopt;
}
}  // namespace model_arg_of

namespace in_use_model_dirs {
// Every process's command line from /proc, its arguments joined by spaces.
std::vector<fs::path> in_use_model_dirs() {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream in(it->path() / "cmdline", std::ios::binary);
    if (!in) continue;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!text.empty() && text.back() == '\0') text.pop_back();
    // The kernel separates arguments with NUL bytes; as spaces they can be split by
    // model_arg_of().
    std::replace(text.begin(), text.end(), '\0', ' ');
    if (auto m = model_arg_of::model_arg_of(util::to_utf8_lossy(text))) out.emplace_back(*m);
  }
  return out;
}
}  // namespace in_use_model_dirs
}  // namespace server

namespace pin::protected_ {
namespace {
// Pins the top-level entry that holds `p`: with cache root /c, the path /c/m-1/sub pins /c/m-1.
// Paths outside the cache, the root itself and paths that do not resolve are ignored.
void insert_entry(std::set<fs::path>& set, const fs::path& cache_root, const fs::path& p) {
  std::error_code ec1, ec2;
  const fs::path c = fs::canonical(cache_root, ec1);
  const fs::path cp = fs::canonical(p, ec2);
  if (ec1 || ec2) return;
  auto rest = remainder_under(cp, c);
  if (!rest || rest->empty()) return;
  set.insert(c / *rest->begin());
}
}  // namespace

// Returns canonical paths, so callers must resolve a path before looking it up here.
std::set<fs::path> protected_entries(const fs::path& cache_root) {
  std::set<fs::path> set;
  if (auto served = serve_path::active_served_path::active_served_path()) {
    std::error_code ec;
    const fs::path target = fs::canonical(*served, ec);
    if (!ec) insert_entry(set, cache_root, target);
  }
  for (const fs::path& p : server::in_use_model_dirs::in_use_model_dirs()) {
    insert_entry(set, cache_root, p);
  }
  return set;
}
}  // namespace pin::protected_

namespace evict {
namespace {
// The latest modification time of the directory's files; the Unix epoch when there is none.
fs::file_time_type newest_mtime(const fs::path& d) {
  const fs::file_time_type unix_epoch =
      std::chrono::file_clock::from_sys(std::chrono::system_clock::time_point{});
  auto m = manifest::build::build(d);
  // An unreadable entry gets the epoch and so sorts as the oldest.
  if (!m) return unix_epoch;
  std::optional<fs::file_time_type> newest;
  for (const auto& e : m->entries) {
    std::error_code ec;
    auto t = fs::last_write_time(d / e.rel_path, ec);
    if (!ec && (!newest || t > *newest)) newest = t;
  }
  return newest.value_or(unix_epoch);
}
}  // namespace

namespace candidates {
// Lists the removable entries, oldest first by their newest file. An unreadable cache root gives
// an empty list, not an error.
std::vector<candidate::Candidate> candidates(const fs::path& cache_root) {
  const auto pinned = pin::protected_::protected_entries(cache_root);
  std::vector<candidate::Candidate> out;
  std::error_code ec;
  fs::directory_iterator it(cache_root, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code dec;
    if (!fs::is_directory(it->path(), dec) || it->path().filename() == ".staging") continue;
    if (pinned.contains(canonical_or_self(it->path()))) continue;
    candidate::Candidate c;
    c.path = it->path();
    auto m = manifest::build::build(c.path);
    c.bytes = m ? m->total_bytes : 0;
    c.newest_mtime = newest_mtime(c.path);
    out.push_back(std::move(c));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.newest_mtime < b.newest_mtime; });
  return out;
}
}  // namespace candidates
}  // namespace evict

namespace reclaim {
namespace guard {
// Last check before a deletion; returns the canonical path to remove. It accepts only a real
// directory exactly one level below the cache root that is neither the staging area nor protected.
Result<fs::path> approve(const fs::path& c, const fs::path& p) {
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  if (ec) return fail(Error::cli("reclaim: stat " + p.string() + ": " + os_text(ec)));
  // Must precede canonical(), which would follow the link and hide that it was one.
  if (fs::is_symlink(st)) return fail(Error::cli("reclaim: refusing symlink " + p.string()));
  if (!fs::is_directory(st)) return fail(Error::cli("reclaim: not a directory " + p.string()));
  const fs::path cc = fs::canonical(c, ec);
  if (ec) return fail(Error::cli("reclaim: cache root " + c.string() + ": " + os_text(ec)));
  const fs::path cp = fs::canonical(p, ec);
  if (ec) return fail(Error::cli("reclaim: canonicalize " + p.string() + ": " + os_text(ec)));
  auto rest = remainder_under(cp, cc);
  if (!rest) {
    return fail(Error::cli("reclaim: " + cp.string() + " is outside " + cc.string()));
  }
  if (std::distance(rest->begin(), rest->end()) != 1) {
    return fail(Error::cli("reclaim: " + cp.string() + " is not a top-level cache entry"));
  }
  if (cp.filename() == ".staging") return fail(Error::cli("reclaim: refusing the staging area"));
  // The protected set is computed afresh for each entry, so a model that came into use after the
  // candidates were listed is still refused.
  if (pin::protected_::protected_entries(c).contains(cp)) {
    return fail(Error::cli("reclaim: " + cp.string() + " is active/in-use"));
  }
  return cp;
}
}  // namespace guard

namespace reclaim {
// Removes entries until the free space reaches `need` plus the margin or the candidates run out.
// Falling short is not an error, so the caller has to measure again.
Result<reclaimed::Reclaimed> reclaim(const fs::path& c, std::uint64_t need) {
  reclaimed::Reclaimed out;
  const std::uint64_t target = with_margin(need);
  auto first = platform::free_bytes(c);
  if (need == 0 || !first || *first >= target) return out;
  auto baseline = platform::free_bytes(c);
  for (const auto& cand : evict::candidates::candidates(c)) {
    auto approved = guard::approve(c, cand.path);
    // A refused candidate is skipped, not fatal; a failed removal, by contrast, ends the run with
    // an error.
    if (!approved) continue;
    std::error_code ec;
    fs::remove_all(*approved, ec);
    if (ec) {
      return fail(Error::cli("reclaim: remove " + approved->string() + ": " + os_text(ec)));
    }
    out.removed.push_back(*approved);
    auto now = platform::free_bytes(c);
    // Without a reading there is no telling when to stop, so no more entries are removed.
    if (!now) {
      out.freed_bytes = 0;
      break;
    }
    out.freed_bytes = !baseline ? *now : (*now > *baseline ? *now - *baseline : 0);
    if (*now >= target) break;
  }
  return out;
}
}  // namespace reclaim
}  // namespace reclaim

namespace stage::stage {
Result<fs::path> stage(const fs::path& src) {
  std::error_code ec;
  (void)fs::status(src, ec);
  if (ec || !fs::exists(src, ec)) {
    return fail(Error::cli("external source missing: " + src.string()));
  }
  auto expected = manifest::build::build(src);
  if (!expected) return fail(expected.error());
  if (auto ok = manifest::required::check(*expected); !ok) return fail(ok.error());
  const fs::path entry = paths::entry_dir::entry_dir(src);
  // A matching entry is returned before any space is checked or reclaimed, so staging the same
  // model again copies nothing.
  if (fs::exists(entry, ec) && verify::verify(entry, *expected)) return entry;
  const fs::path root = paths::cache_root::cache_root();
  // The root has to exist before its free space can be measured.
  fs::create_directories(root, ec);
  if (ec) return fail(Error::cli("mkdir " + root.string() + ": " + os_text(ec)));
  const std::uint64_t need = expected->total_bytes;
  const std::uint64_t target = with_margin(need);
  auto free = free_space(root);
  if (!free) return fail(free.error());
  if (*free < target) {
    auto got = reclaim::reclaim::reclaim(root, need);
    if (!got) return fail(got.error());
    // Measured again because reclaim() succeeds even when it could not free enough.
    free = free_space(root);
    if (!free) return fail(free.error());
    if (*free < target) {
      const std::size_t n = got->removed.size();
      // Shifting by 20 turns bytes into whole MB, rounded down. The shortfall includes the margin,
      // not just the model's size.
      return fail(Error::cli("insufficient space on internal SSD: need " +
                             std::to_string((target - *free) >> 20) + " MB more after reclaiming " +
                             std::to_string(n) + " entr" + (n == 1 ? "y" : "ies") + " (" +
                             std::to_string(got->freed_bytes >> 20) +
                             " MB freed). Activation aborted; current model still serving."));
    }
  }
  const fs::path staging = paths::staging_root::staging_root();
  fs::create_directories(staging, ec);
  if (ec) return fail(Error::cli("mkdir " + staging.string() + ": " + os_text(ec)));
  // Copies of killed runs would otherwise hold their space for good.
  unfinished::remove_stale_staging(staging);
  // The process id keeps two processes that stage the same model from writing into one directory.
  const fs::path tmp = staging / (paths::entry_name::entry_name(src) + ".tmp-" +
                                  std::to_string(::getpid()));
  auto copied = ops::relocate::copy_tree::copy_tree(src, tmp);
  // Compared with the manifest taken before the copy, so a listed file whose size changed in the
  // source meanwhile is caught too.
  if (copied) copied = verify::verify(tmp, *expected);
  if (!copied) {
    fs::remove_all(tmp, ec);
    return fail(copied.error());
  }
  // Renaming only after verification means a half-written copy never appears under the entry's
  // name.
  fs::rename(tmp, entry, ec);
  if (ec) {
    return fail(Error::cli("publish " + tmp.string() + " -> " + entry.string() + ": " +
                           os_text(ec)));
  }
  return entry;
}
}  // namespace stage::stage

}  // namespace vesk::raziduvo::ssd_stage
