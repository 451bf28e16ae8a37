// Leftovers of killed staging commands and the pending smoke-test record.
#include "vesk/raziduvo/unfinished.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "vesk/raziduvo/paths.h"
#include "vesk/raziduvo/ssd_stage.h"
#include "vesk/util/atomic.h"
#include "vesk/util/platform.h"

namespace vesk::raziduvo::unfinished {
namespace fs = std::filesystem;

namespace {

std::uint64_t tree_bytes(const fs::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code size_ec;
    if (it->is_regular_file(size_ec)) total += it->file_size(size_ec);
  }
  return total;
}

// The pid of a staging copy named "{entry}.tmp-{pid}", or none.
std::optional<std::uint32_t> staging_pid(const std::string& name) {
  const auto at = name.rfind(".tmp-");
  if (at == std::string::npos) return std::nullopt;
  char* end = nullptr;
  const unsigned long pid = std::strtoul(name.c_str() + at + 5, &end, 10);
  if (end == name.c_str() + at + 5 || *end != '\0') return std::nullopt;
  return static_cast<std::uint32_t>(pid);
}

bool stale_staging(const std::string& name) {
  const auto pid = staging_pid(name);
  return pid &&
         (*pid == static_cast<std::uint32_t>(::getpid()) ? false : !platform::pid_alive(*pid));
}

}  // namespace

std::string partial_name(const std::string& version) { return "." + version + ".partial"; }

bool is_partial(const std::string& name) {
  return name.size() > 9 && name.front() == '.' && name.ends_with(".partial");
}

std::vector<Leftover> find(const fs::path& final_lane) {
  std::vector<Leftover> out;
  std::error_code ec;
  for (fs::directory_iterator slot(final_lane, ec), end; !ec && slot != end; slot.increment(ec)) {
    std::error_code wec;
    for (fs::directory_iterator w(slot->path() / "weights", wec), wend; !wec && w != wend;
         w.increment(wec)) {
      if (is_partial(w->path().filename().string())) {
        out.push_back({w->path(), tree_bytes(w->path())});
      }
    }
  }
  const fs::path staging = ssd_stage::paths::staging_root::staging_root();
  for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
    if (stale_staging(it->path().filename().string())) {
      out.push_back({it->path(), tree_bytes(it->path())});
    }
  }
  return out;
}

void remove_partials(const fs::path& weights) {
  std::error_code ec;
  std::vector<fs::path> gone;
  for (fs::directory_iterator it(weights, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_partial(it->path().filename().string())) gone.push_back(it->path());
  }
  for (const auto& p : gone) fs::remove_all(p, ec);
}

void remove_stale_staging(const fs::path& staging) {
  std::error_code ec;
  std::vector<fs::path> gone;
  for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
    if (stale_staging(it->path().filename().string())) gone.push_back(it->path());
  }
  for (const auto& p : gone) fs::remove_all(p, ec);
}

fs::path pending_path() { return paths::raziduvo_root() / "pending-op.json"; }

Result<void> record(const PendingOp& op) {
  nlohmann::json j = {{"op", op.op}, {"candidate", op.candidate}, {"pid", op.pid}};
  if (op.prior) j["prior"] = *op.prior;
  const fs::path path = pending_path();
  if (auto w = util::atomic_write(path, j.dump() + "\n"); !w) {
    return fail(Error::cli(fmt::format("write {}: {}", path.string(), w.error().message())));
  }
  return {};
}

std::optional<PendingOp> load() {
  std::error_code ec;
  const fs::path path = pending_path();
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  const auto j = nlohmann::json::parse(in, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  PendingOp op;
  op.op = j.value("op", "");
  op.candidate = j.value("candidate", "");
  op.pid = j.value("pid", 0u);
  if (j.contains("prior") && j["prior"].is_string()) op.prior = j["prior"].get<std::string>();
  return op;
}

void clear() {
  std::error_code ec;
  fs::remove(pending_path(), ec);
}

bool abandoned(const PendingOp& op) { return op.pid == 0 || !platform::pid_alive(op.pid); }

}  // namespace vesk::raziduvo::unfinished
