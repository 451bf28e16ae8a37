/*
 * Downloads a Hub repository's model files into a folder of the test lane. run_update settles and
 * checks the destination, obtains the listing, refuses it if a name would lead outside, and then
 * hands the files to fetch_all. For each file, fetch streams into a ".part" neighbour through
 * stream_to and renames it once the data is synced, while a FileProgress draws on standard error.
 * The checks come before the first announcement, and the first failed file ends the run, leaving
 * the files completed before it in place.
 */
#include "vesk/raziduvo/ops/update/update.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <optional>
#include <system_error>
#include <vector>

#include "vesk/raziduvo/config.h"
#include "vesk/raziduvo/ops/update/hf/hf.h"
#include "vesk/raziduvo/paths.h"
#include "vesk/raziduvo/toast.h"
#include "vesk/util/trash.h"

namespace vesk::raziduvo::ops::update {

namespace fs = std::filesystem;

namespace {

std::string os_text(const std::error_code& ec) { return Error::io(ec).message(); }
std::string os_text(int err) { return Error::io(err).message(); }

Error base_refusal(const fs::path& base) {
  return Error::permission("never_mutate_base: writes to " + base.string() + " are forbidden");
}

// A Hub file name that joined to the destination would name a place outside it.
bool escapes(std::string_view name) {
  // Path components are compared whole, so "sub/../x.json" is refused even though it would stay
  // inside, while "a..b.json" and "ok/./x.json" pass.
  const fs::path p(name);
  if (p.is_absolute() || p.has_root_name() || p.has_root_directory()) return true;
  return std::any_of(p.begin(), p.end(), [](const fs::path& part) { return part == ".."; });
}

}  // namespace

std::string destination_name(std::string_view repo) {
  const std::size_t slash = repo.rfind('/');
  return std::string(slash == std::string_view::npos ? repo : repo.substr(slash + 1));
}

// ---- progress line ----

namespace progress {

// last_paint_ is set 100 ms into the past so that the first tick draws at once. It is computed
// from started_, which therefore has to stay declared before it in the class.
FileProgress::FileProgress(std::string name, std::uint64_t index, std::uint64_t count)
    : name_(std::move(name)),
      started_(Clock::now()),
      last_paint_(started_ - std::chrono::milliseconds(100)),
      index_(index),
      count_(count) {}

void FileProgress::tick(std::uint64_t done, std::uint64_t total) {
  const auto now = Clock::now();
  // Draws that come too soon are dropped, not queued; finish calls paint directly, so the final
  // state is shown regardless of this limit.
  if (now - last_paint_ < std::chrono::milliseconds(100)) return;
  last_paint_ = now;
  paint(done, total);
}

std::string FileProgress::frame(std::uint64_t done, std::uint64_t total, double elapsed) const {
  constexpr double kMb = 1048576.0;
  constexpr std::uint64_t kCells = 24;
  const double done_mb = static_cast<double>(done) / kMb;
  // The floor of one millisecond prevents a division by zero on a draw made right at the start.
  const double rate = done_mb / std::max(elapsed, 0.001);
  std::string bar;
  double percent = 0;
  double total_mb = 0;
  std::uint64_t filled = 0;
  // A total of 0 stands for an unknown length and yields an empty bar and 0.0%. With 50 of 200
  // bytes done, the fraction 0.25 fills 6 of the 24 cells and shows 25.0%.
  if (total > 0) {
    const double fraction = static_cast<double>(done) / static_cast<double>(total);
    // The cap keeps the bar at 24 cells when more bytes arrive than were announced; the percentage
    // is not capped.
    filled = std::min<std::uint64_t>(static_cast<std::uint64_t>(24.0 * fraction), kCells);
    percent = fraction * 100.0;
    total_mb = static_cast<double>(total) / kMb;
  }
  for (std::uint64_t i = 0; i < filled; ++i) bar += "\u2588";
  for (std::uint64_t i = filled; i < kCells; ++i) bar += "\u2591";
  // The carriage return draws over the previous frame, and the trailing blanks cover what a
  // slightly longer one left behind.
  return fmt::format("\r  [{}/{}] {}  {}  {:5.1f}%  {:.1f}/{:.1f} MB  {:.1f} MB/s   ", index_,
                     count_, name_, bar, percent, done_mb, total_mb, rate);
}

void FileProgress::paint(std::uint64_t done, std::uint64_t total) {
  const double elapsed = std::chrono::duration<double>(Clock::now() - started_).count();
  const std::string text = frame(done, total, elapsed);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void FileProgress::finish(std::uint64_t done, std::uint64_t total) {
  // When no length was announced, total is still 0 here; raising it to done makes the last draw
  // show a full bar and 100.0%.
  paint(done, std::max(done, total));
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace progress

// ---- download ----

namespace download {

// The head callback opens the file, the body callback fills the buffer and writes it out whenever
// it is full, and the rest is written after the stream has ended. The order at the end matters:
// drain, fsync, close, and only then the final progress draw.
Result<void> stream_to::stream_to(const std::string& repo, const std::string& file,
                                  const fs::path& part, progress::FileProgress& progress) {
  constexpr std::size_t kBuffer = 64 * 1024;
  auto client = hf::client();
  if (!client) return fail(Error::cli("download " + file + ": " + client.error().message()));
  http::Request req;
  req.url = hf::base_url() + "/" + repo + "/resolve/main/" + file;

  // The callbacks can answer only with a bool, so the reason for stopping is carried out of them
  // here.
  std::optional<Error> failure;  // the first failure seen inside the callbacks
  int fd = -1;
  std::uint64_t total = 0;
  std::uint64_t done = 0;
  std::vector<char> buffer;
  buffer.reserve(kBuffer);

  // Writes the buffered bytes; false (with the failure noted) when the file refuses them.
  auto drain = [&]() -> bool {
    const char* p = buffer.data();
    std::size_t left = buffer.size();
    while (left > 0) {
      // write may take fewer bytes than offered, so the loop advances by what was taken and
      // retries when a signal interrupts it.
      const ssize_t n = ::write(fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        failure = Error::cli("write " + file + ": " + os_text(errno));
        return false;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    // Bytes count as done once the file has taken them, so the progress lags behind the network by
    // up to one buffer.
    done += buffer.size();
    buffer.clear();
    progress.tick(done, total);
    return true;
  };

  http::StreamCallbacks cb;
  cb.on_head = [&](const http::ResponseHead& head) {
    // The status is checked before the file is opened, so the body of an error answer does not end
    // up in the part file.
    if (head.status >= 400) {
      failure = Error::cli("download " + file + ": " + hf::status_error(head.status));
      return false;
    }
    if (auto len = head.header("content-length")) {
      std::uint64_t v = 0;
      const auto* end = len->data() + len->size();
      // The length counts only if the whole header value is a number. Anything else, or a number
      // too large for 64 bits, leaves total at 0, meaning unknown.
      if (std::from_chars(len->data(), end, v).ptr == end) total = v;
    }
    // O_TRUNC discards what an earlier run may have left under this name; a download starts from
    // the beginning.
    fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      failure = Error::cli("create " + part.string() + ": " + os_text(errno));
      return false;
    }
    return true;
  };
  cb.on_body = [&](std::string_view chunk) {
    while (!chunk.empty()) {
      // With 60 KiB buffered and a 10 KiB chunk arriving, 4 KiB complete the buffer, 64 KiB are
      // written, and the other 6 KiB start the next round.
      const std::size_t take = std::min(chunk.size(), kBuffer - buffer.size());
      buffer.insert(buffer.end(), chunk.data(), chunk.data() + take);
      chunk.remove_prefix(take);
      if (buffer.size() == kBuffer && !drain()) return false;
    }
    return true;
  };

  auto end = client->stream(req, cb);
  auto close_fd = [&] {
    if (fd >= 0) ::close(fd);
    fd = -1;
  };
  // A reason noted by a callback goes first, as it is more exact than what the stream reports
  // about being stopped.
  if (failure) {
    close_fd();
    return fail(std::move(*failure));
  }
  if (!end) {
    // An open file means the head was accepted, so the error says "read" instead of "download".
    // This must be taken before close_fd resets fd.
    const bool reading = fd >= 0;
    close_fd();
    return fail(
        Error::cli((reading ? "read " : "download ") + file + ": " + end.error().message()));
  }
  if (*end != http::StreamEnd::Complete || fd < 0) {
    close_fd();
    return fail(Error::cli("read " + file + ": transfer ended early"));
  }
  // The last bytes rarely fill the buffer, so they are still waiting here.
  if (!buffer.empty() && !drain()) {
    close_fd();
    return fail(std::move(*failure));
  }
  // Syncing before the caller's rename keeps the final name from pointing at data that has not
  // reached the disk. errno is saved first because closing may overwrite it.
  if (::fsync(fd) != 0) {
    const int err = errno;
    close_fd();
    return fail(Error::cli("sync " + file + ": " + os_text(err)));
  }
  // close can still report a delayed write error, so its result decides whether the file counts as
  // complete.
  if (::close(fd) != 0) {
    fd = -1;
    return fail(Error::cli("write " + file + ": " + os_text(errno)));
  }
  fd = -1;
  progress.finish(done, total);
  return {};
}

Result<void> fetch::fetch(const std::string& repo, const std::string& file, const fs::path& target,
                          progress::FileProgress& progress) {
  // += appends to the file name itself, giving "config.json.part" in the same directory, so the
  // rename stays within one folder.
  fs::path part = target;
  part += ".part";
  auto got = stream_to::stream_to(repo, file, part, progress);
  if (!got) {
    (void)util::move_to_trash(part);
    return got;
  }
  std::error_code ec;
  fs::rename(part, target, ec);
  if (ec) return fail(Error::cli("rename " + part.string() + ": " + os_text(ec)));
  return {};
}

}  // namespace download

// ---- announcements ----

void notify::begin::begin(const std::string& repo, std::size_t count, const fs::path& dest) {
  const std::string text =
      fmt::format("raziduvo update: {}\n  \u2192 {} ({} files)\n", repo, dest.string(), count);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  toast::macos_note::macos_note("Raziduvo \u2014 update started",
                                fmt::format("{} \u2192 2_test ({} files)", repo, count));
}

void notify::done::done(const std::string& repo, std::size_t count, const fs::path& dest) {
  const std::string text =
      fmt::format("raziduvo update: done \u2014 {} files in {}\n", count, dest.string());
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  toast::macos_note::macos_note("Raziduvo \u2014 update complete",
                                fmt::format("{}: {} files in 2_test", repo, count));
}

// ---- the command ----

namespace {

// Removes `dir` and the folders under it when they hold no file.
void remove_empty_tree(const fs::path& dir) {
  std::error_code ec;
  std::vector<fs::path> dirs;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) dirs.push_back(it->path());
  }
  // The walk lists a folder before its subfolders, so going backwards empties the deepest ones
  // first. fs::remove refuses a folder that still has entries, and that error is deliberately
  // ignored, which is what keeps downloaded files in place.
  for (auto d = dirs.rbegin(); d != dirs.rend(); ++d) fs::remove(*d, ec);
  fs::remove(dir, ec);
}

Result<void> fetch_all(const std::string& repo, const std::vector<std::string>& files,
                       const fs::path& dest, const fs::path& base) {
  std::error_code ec;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string& file = files[i];
    const fs::path target = dest / file;
    if (lanes::base::is_under_base::is_under_base(target, base)) return fail(base_refusal(base));
    // A listed name may contain folders, as in "sub/config.json", so the parent is created per
    // file.
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(Error::cli("mkdir: " + os_text(ec)));
    progress::FileProgress progress(file, i + 1, files.size());
    if (auto got = download::fetch::fetch(repo, file, target, progress); !got) return got;
  }
  return {};
}

}  // namespace

Result<void> run_update(const std::string& repo) {
  auto cfg = config::load::load();
  if (!cfg) return fail(cfg.error());
  const std::string name = destination_name(repo);
  // The name holds no '/', so ".." is the one value that could climb out of the lane.
  if (name == "..") {
    return fail(Error::cli("update " + repo +
                           ": refusing the destination name '..': it lies "
                           "outside " +
                           cfg->lanes.test.string()));
  }
  const fs::path dest = cfg->lanes.test / name;
  if (lanes::base::is_under_base::is_under_base(dest, cfg->lanes.base)) {
    return fail(base_refusal(cfg->lanes.base));
  }
  std::error_code ec;
  auto files = hf::list_model_files(repo);
  if (!files) return fail(files.error());
  // All offending names are gathered so that the message shows the full list; a single one is
  // enough to stop the run.
  std::vector<std::string> hostile;
  for (const auto& f : *files) {
    if (escapes(f)) hostile.push_back("'" + f + "'");
  }
  if (!hostile.empty()) {
    return fail(Error::cli(fmt::format("HF api {}: refusing file names outside {}: {}", repo,
                                       dest.string(), fmt::join(hostile, ", "))));
  }

  // Announced only after the checks have passed, so a refused run prints nothing and raises no
  // notification.
  notify::begin::begin(repo, files->size(), dest);
  // The candidate's folder is made for its first file; a run that ends before any file arrived
  // leaves no empty folder to be listed as a candidate.
  const bool existed = fs::exists(dest, ec);
  auto fetched = fetch_all(repo, *files, dest, cfg->lanes.base);
  // A destination that was there before the run is left alone, even if it is empty.
  if (!fetched && !existed) remove_empty_tree(dest);
  if (!fetched) return fetched;
  notify::done::done(repo, files->size(), dest);
  return {};
}

}  // namespace vesk::raziduvo::ops::update
