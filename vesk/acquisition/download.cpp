// Resumable downloads; see download.h.
#include "vesk/acquisition/download.h"

#include <fcntl.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <sstream>
#include <thread>

#include "vesk/util/atomic.h"

namespace vesk::acquisition::download {
namespace stdfs = std::filesystem;

namespace job {
// Appending with += keeps the whole name, so model.gguf becomes model.gguf.part. The partial file
// sits in the same directory as dest, which lets promote finish with a plain rename.
stdfs::path part_path(const stdfs::path& dest) {
  stdfs::path p = dest;
  p += ".part";
  return p;
}
stdfs::path job_path(const stdfs::path& dest) {
  stdfs::path p = part_path(dest);
  p += ".toml";
  return p;
}

// The url and attempt keys are required and total is optional, but a total that is present with a
// wrong type or a negative value rejects the whole record. A parse failure arrives as an exception
// and ends in the same empty result, so callers see one "no record" case.
std::optional<Job> load(const stdfs::path& dest) {
  try {
    const toml::table t = toml::parse_file(job_path(dest).string());
    auto url = t["url"].value<std::string>();
    auto attempt = t["attempt"].value<std::int64_t>();
    // The range is checked on the 64-bit value before narrowing; 4294967296 would otherwise turn
    // into attempt 0.
    if (!url || !attempt || *attempt < 0 || *attempt > std::numeric_limits<std::uint32_t>::max())
      return std::nullopt;
    Job j{*url, std::nullopt, static_cast<std::uint32_t>(*attempt)};
    if (const auto* total = t.get("total")) {
      auto v = total->value<std::int64_t>();
      if (!v || *v < 0) return std::nullopt;
      j.total = static_cast<std::uint64_t>(*v);
    }
    return j;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::expected<void, std::string> save(const stdfs::path& dest, const Job& j) {
  std::ostringstream out;
  // Streaming through a toml::value quotes and escapes the string, so a URL holding a quote or
  // backslash still parses in load.
  out << "url = " << toml::value<std::string>(j.url) << "\n";
  // TOML integers are signed 64-bit: a larger total is left out rather than written wrong.
  if (j.total && *j.total <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    out << "total = " << *j.total << "\n";
  out << "attempt = " << j.attempt << "\n";
  if (auto r = util::atomic_write(job_path(dest), out.str()); !r)
    return std::unexpected(r.error().message());
  return {};
}
}  // namespace job

namespace disposition {
// Here offset is the number of bytes already on disk. A 200 carries the whole body even if a range
// was asked for, so the old bytes must be replaced; a 206 continues them and makes sense only when
// a range was sent.
std::expected<Disposition, std::string> decide(std::uint16_t status, std::uint64_t offset) {
  using K = Disposition::Kind;
  if (status == 200) return Disposition{K::Restart, 0};
  if (status == 206) {
    if (offset > 0) return Disposition{K::Append, offset};
    return std::unexpected(std::string("server sent 206 Partial Content for an unranged request"));
  }
  // The requested range starts at or past the end: with all 1000 bytes of a file on disk,
  // "bytes=1000-" gets a 416. Nothing is left to transfer, and promote decides whether the bytes
  // are right.
  if (status == 416) return Disposition{K::Complete, offset};
  return std::unexpected("unexpected HTTP status " + std::to_string(status) + " for a download");
}
}  // namespace disposition

namespace retry {
std::uint64_t delay_ms(const RetryPolicy& policy, std::uint32_t k) {
  // Shifting a 64-bit value by 64 or more is undefined, so large indexes take the cap before any
  // shift.
  if (k >= 64) return policy.max_delay_ms;
  const std::uint64_t base = policy.base_delay_ms;
  // Comparing against the maximum shifted right detects overflow without causing it. With base 500
  // and cap 3000 the waits are 500, 1000, 2000, then 3000 in place of 4000.
  if (base > (std::numeric_limits<std::uint64_t>::max() >> k)) return policy.max_delay_ms;
  return std::min(base << k, policy.max_delay_ms);
}

// The index k counts across process runs when first comes from a saved record. With first 3 and
// max_attempts 5, indexes 3 and 4 are tried with one wait between them, and the failure reports 5
// attempts. The limit is tested after the call, so a first at or above max_attempts still gets one
// try.
std::expected<std::uint64_t, RetryFailure> run(const RetryPolicy& policy, std::uint32_t first,
                                               const Attempt& attempt, const Wait& wait) {
  for (std::uint32_t k = first;; ++k) {
    auto r = attempt(k);
    if (r) return *r;
    if (k == std::numeric_limits<std::uint32_t>::max() || k + 1 >= policy.max_attempts)
      return std::unexpected(RetryFailure{r.error(), k + 1});
    wait(std::chrono::milliseconds(delay_ms(policy, k)));
  }
}
}  // namespace retry

namespace {
// A missing partial file counts as zero bytes, which makes fetch send a request without a Range
// header.
std::uint64_t size_or_zero(const stdfs::path& p) {
  std::error_code ec;
  const auto n = stdfs::file_size(p, ec);
  return ec ? 0 : n;
}

// The whole value must be digits: "12x" stops from_chars early and gives none, as does a number
// too large for 64 bits. The length is only recorded, so its absence does not stop a transfer.
std::optional<std::uint64_t> content_length(const http::ResponseHead& head) {
  auto v = head.header("Content-Length");
  if (!v) return std::nullopt;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || p != v->data() + v->size()) return std::nullopt;
  return n;
}
}  // namespace

// The size of the partial file is the resume point, not the job record. The response head decides
// between appending, truncating and stopping, and the callbacks report back through failure,
// complete and fd, which live in this frame for the duration of the stream call.
std::expected<std::uint64_t, std::string> fetch(const http::Client& client, const std::string& url,
                                                const stdfs::path& dest, std::uint32_t attempt) {
  using K = disposition::Disposition::Kind;
  const stdfs::path part = job::part_path(dest);
  const std::uint64_t offset = size_or_zero(part);
  http::Request req;
  req.method = "GET";
  req.url = url;
  if (offset > 0) req.headers.push_back({"Range", "bytes=" + std::to_string(offset) + "-"});

  std::optional<std::string> failure;
  bool complete = false;
  int fd = -1;
  http::StreamCallbacks cb;
  cb.on_head = [&](const http::ResponseHead& head) {
    // A status outside 16 bits becomes 0, which decide rejects, rather than wrapping into a valid
    // code.
    const auto status = head.status >= 0 && head.status <= 0xffff
                            ? static_cast<std::uint16_t>(head.status)
                            : std::uint16_t{0};
    auto d = disposition::decide(status, offset);
    if (!d) {
      failure = d.error();
      return false;
    }
    if (d->kind == K::Complete) {
      complete = true;
      return false;
    }
    // The length of a 206 covers only the remaining bytes: 600 on disk plus a Content-Length of
    // 400 gives a total of 1000. The record is saved before the body arrives so that an
    // interrupted run leaves its attempt index behind; a failed save does not stop the download.
    std::optional<std::uint64_t> total = content_length(head);
    if (total && d->kind == K::Append) *total += offset;
    (void)job::save(dest, job::Job{url, total, attempt});
    // The file is opened only once the head has been accepted, so an error response cannot
    // truncate bytes that were already fetched.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (d->kind == K::Append ? O_APPEND : O_TRUNC);
    fd = ::open(part.c_str(), flags, 0644);
    if (fd < 0) {
      failure = std::strerror(errno);
      return false;
    }
    return true;
  };
  cb.on_body = [&](std::string_view piece) {
    while (!piece.empty()) {
      // A write may take only part of the piece, so the loop drops what was written and continues;
      // EINTR repeats the same write.
      const ssize_t n = ::write(fd, piece.data(), piece.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        failure = std::strerror(errno);
        return false;
      }
      piece.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  };
  auto r = client.stream(req, cb);
  if (fd >= 0) ::close(fd);
  // The callbacks' own outcome is checked before the stream result, because a callback that
  // returned false ended the transfer on purpose and knows the more exact reason.
  if (complete) return offset;
  if (failure) return std::unexpected(*failure);
  if (!r) return std::unexpected(r.error().message());
  std::error_code ec;
  const auto n = stdfs::file_size(part, ec);
  if (ec) return std::unexpected(ec.message());
  return n;
}

std::expected<std::uint64_t, verify::VerifyError> promote(const stdfs::path& dest,
                                                          const Expected& want) {
  using verify::VerifyError;
  const stdfs::path part = job::part_path(dest);
  if (auto v = verify_file::verify_artifact(part, want); !v) {
    // A file that is too short is kept, since a later range request can complete it. A missing
    // digest or a read error also leaves the file in place.
    const bool dead = v.error().kind == VerifyError::Kind::HashMismatch ||
                      (v.error().kind == VerifyError::Kind::SizeMismatch &&
                       v.error().got_size > v.error().expected_size);
    // Resuming such a file would only ask for bytes past its end again and again.
    if (dead) {
      std::error_code ec;
      stdfs::remove(part, ec);
      stdfs::remove(job::job_path(dest), ec);
    }
    return std::unexpected(v.error());
  }
  auto unreadable = [](const std::error_code& ec) {
    VerifyError e{VerifyError::Kind::Unreadable};
    e.message = ec.message();
    return std::unexpected(e);
  };
  std::error_code ec;
  // The size is taken before the rename, after which the .part path no longer exists.
  const auto n = stdfs::file_size(part, ec);
  if (ec) return unreadable(ec);
  stdfs::rename(part, dest, ec);
  if (ec) return unreadable(ec);
  // The record goes last, and an error here is ignored because the artifact is already at dest.
  stdfs::remove(job::job_path(dest), ec);
  return n;
}

std::expected<std::uint64_t, std::string> download_attempt(const std::string& url,
                                                           const stdfs::path& dest,
                                                           const Expected& want,
                                                           std::uint32_t attempt) {
  auto client = http::Client::create();
  if (!client) return std::unexpected(client.error().message());
  if (auto f = fetch(*client, url, dest, attempt); !f) return std::unexpected(f.error());
  auto p = promote(dest, want);
  if (!p) return std::unexpected(p.error().display());
  return *p;
}

std::expected<std::uint64_t, std::string> download(const std::string& url, const stdfs::path& dest,
                                                   const Expected& want) {
  return download_attempt(url, dest, want, 0);
}

std::expected<std::uint64_t, RetryFailure> download_with_retry(const std::string& url,
                                                               const stdfs::path& dest,
                                                               const Expected& want,
                                                               const RetryPolicy& policy) {
  // Starting at the saved index keeps the backoff going after a restart instead of beginning again
  // with the shortest wait.
  const auto record = job::load(dest);
  return retry::run(
      policy, record ? record->attempt : 0,
      [&](std::uint32_t k) { return download_attempt(url, dest, want, k); },
      [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
}

}  // namespace vesk::acquisition::download
