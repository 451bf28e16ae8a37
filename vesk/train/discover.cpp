// `train models` and `train datasets`: what can be put into a recipe.
#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vesk/model_files/roots/roots.h"
#include "vesk/raziduvo/ops/update/hf/hf.h"
#include "vesk/raziduvo/paths.h"
#include "vesk/train/commands.h"
#include "vesk/train/lanes.h"
#include "vesk/train/paths.h"
#include "vesk/util/local_server.h"
#include "vesk/util/rt/process.h"
#include "vesk/util/utf8.h"

namespace vesk::train {

namespace fs = std::filesystem;
namespace hf = raziduvo::ops::update::hf;

namespace models {
namespace {

// Folds only A to Z, independent of the locale. Bytes of multi-byte UTF-8 characters pass through
// unchanged, so the text stays valid.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Standard output of a program that exited 0.
std::optional<std::string> output_of(std::vector<std::string> argv) {
  rt::Command cmd;
  cmd.argv = std::move(argv);
  // The child's error text is dropped, so a refused connection or a failing tool does not print
  // into the listing.
  cmd.err = rt::Stdio::Null;
  auto r = rt::run(cmd);
  if (!r || !r->status.success()) return std::nullopt;
  return std::move(r->out);
}

// The returned pointer refers into o and is valid only while that JSON value lives. A non-object,
// a missing key and a value that is not a string all give null, which lets callers skip odd
// entries without a throw.
const std::string* str_member(const nlohmann::json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace

// Asks the local server for its model list through curl. Every failure, from no server to an
// unexpected JSON shape, ends in an empty list, because a server that is not running is a normal
// state for the listing.
std::vector<Found> live::served() {
  std::string base = util::local_server::default_base_url();
  while (base.ends_with('/')) base.pop_back();
  std::vector<Found> found;
  // The -m 3 limit caps the whole request at three seconds, so a hung server cannot stall the
  // listing.
  auto out = output_of({"curl", "-sS", "-m", "3", base + "/v1/models"});
  if (!out) return found;
  // With exceptions turned off, a parse failure comes back as a discarded value, which the next
  // line tests.
  auto v = nlohmann::json::parse(*out, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return found;
  auto data = v.find("data");
  if (data == v.end() || !data->is_array()) return found;
  for (const auto& item : *data) {
    if (const std::string* id = str_member(item, "id")) found.push_back({"mlx-tarvo", *id});
  }
  return found;
}

// Runs the configured program with ls --json and reads the array it prints. An unset lms_bin, a
// path that is not a regular file, a failed run or other JSON yields an empty list.
std::vector<Found> lmstudio::on_disk() {
  std::vector<Found> found;
  const auto& roots = model_catalog::roots::file();
  if (!roots.lms_bin) return found;
  const fs::path bin = model_catalog::roots::expand(*roots.lms_bin);
  std::error_code ec;
  if (!fs::is_regular_file(bin, ec)) return found;
  auto out = output_of({bin.string(), "ls", "--json"});
  if (!out) return found;
  auto v = nlohmann::json::parse(*out, nullptr, false);
  if (v.is_discarded() || !v.is_array()) return found;
  for (const auto& item : v) {
    // modelKey is required even when another field is shown: an entry without it is skipped. The
    // label is then path if present, else location, else the key itself.
    const std::string* key = str_member(item, "modelKey");
    if (key == nullptr) continue;
    if (const std::string* p = str_member(item, "path")) {
      found.push_back({"lmstudio", *p});
    } else if (const std::string* l = str_member(item, "location")) {
      found.push_back({"lmstudio", *l});
    } else {
      found.push_back({"lmstudio", *key});
    }
  }
  return found;
}

// Keeps entries whose model or source contains the query, ignoring ASCII case, so "TARVO" finds
// everything from mlx-tarvo. No query or an empty one keeps the whole list. The vector is taken by
// value so that kept entries can be moved out.
std::vector<Found> on_device::filter_query(std::vector<Found> found,
                                           const std::optional<std::string>& query) {
  if (!query || query->empty()) return found;
  const std::string q = ascii_lower(*query);
  std::vector<Found> kept;
  for (auto& f : found) {
    if (ascii_lower(f.model).find(q) != std::string::npos ||
        ascii_lower(f.source).find(q) != std::string::npos) {
      kept.push_back(std::move(f));
    }
  }
  return kept;
}

// Sources that are unavailable add nothing, so there is no error to return here; the user sees
// either a list or (none).
void on_device::print(const std::optional<std::string>& query, std::ostream& out) {
  std::vector<Found> all = live::served();
  for (auto& [source, model] : lanes::from_lanes()) all.push_back({source, model});
  for (auto& f : lmstudio::on_disk()) all.push_back(std::move(f));
  // Orders by source first and model second, both byte-wise, which makes the listing independent
  // of the order in which the sources were gathered.
  std::sort(all.begin(), all.end(), [](const Found& a, const Found& b) {
    return a.source != b.source ? a.source < b.source : a.model < b.model;
  });
  all.erase(std::unique(all.begin(), all.end(),
                        [](const Found& a, const Found& b) { return a.model == b.model; }),
            all.end());
  const auto kept = filter_query(std::move(all), query);
  if (kept.empty()) {
    out << "train models: (none)\n";
    return;
  }
  out << "train models (on-device):\n";
  for (const auto& f : kept) out << fmt::format("  [{}] {}\n", f.source, f.model);
}

std::string huggingface::urlencoding_lite(const std::string& text) {
  std::string out;
  // The loop variable must be unsigned: each byte of a multi-byte character has to format as two
  // hex digits. The two bytes of é, C3 and A9, become %C3%A9, and a space becomes %20.
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Result<void> huggingface::validate_repo(const std::string& repo, std::ostream& out) {
  auto files = hf::list_model_files(repo);
  if (!files) return fail(Error::cli(fmt::format("hf {}: {}", repo, files.error().message())));
  out << fmt::format("hf {}: ok ({} model files)\n", repo, files->size());
  return {};
}

Result<void> huggingface::search(const std::string& text, std::ostream& out) {
  auto c = hf::client();
  if (!c) return fail(Error::cli(fmt::format("HF search: {}", c.error().message())));
  http::Request req;
  req.url = hf::base_url() + "/api/models?search=" + urlencoding_lite(text) + "&limit=20";
  auto resp = c->fetch(req);
  if (!resp) return fail(Error::cli(fmt::format("HF search: {}", resp.error().message())));
  // The status is tested before the body is parsed, so an HTML error page is reported as its HTTP
  // status and not as bad JSON.
  if (resp->head.status >= 400) {
    return fail(Error::cli(fmt::format("HF search: {}", hf::status_error(resp->head.status))));
  }
  nlohmann::json body;
  try {
    body = nlohmann::json::parse(resp->body);
  } catch (const nlohmann::json::exception& e) {
    return fail(Error::cli(fmt::format("HF search: bad json: {}", e.what())));
  }
  // A reply that parses but is not an array is treated like an empty one: no hits, and no error.
  if (!body.is_array() || body.empty()) {
    out << fmt::format("hf search {}: (no hits)\n", text);
    return {};
  }
  out << fmt::format("hf search {}:\n", text);
  for (const auto& item : body) {
    if (const std::string* id = str_member(item, "id")) out << "  " << *id << '\n';
  }
  return {};
}

Result<void> huggingface::print(const std::optional<std::string>& query, std::ostream& out) {
  if (!query || query->empty()) {
    out << "train models --source hf\n"
           "  pass --query org/repo to validate a repo, or --query <text> to search.\n"
           "  raziduvo update lists files of a known repo; it cannot browse HF unaided.\n";
    return {};
  }
  // A slash with no space is read as org/repo and checked directly. Anything else is a search, so
  // "org/repo x" goes to search because of its space.
  if (query->find('/') != std::string::npos && query->find(' ') == std::string::npos) {
    return validate_repo(*query, out);
  }
  return search(*query, out);
}

Result<void> run(const std::optional<std::string>& source, const std::optional<std::string>& query,
                 std::ostream& out) {
  const std::string s = source.value_or("on-device");
  if (s == "on-device") {
    on_device::print(query, out);
    return {};
  }
  if (s == "hf" || s == "huggingface") return huggingface::print(query, out);
  return fail(Error::cli(fmt::format("unknown --source {}. Use: on-device | hf", s)));
}

}  // namespace models

namespace datasets {

// A zero-byte file counts as absent, as does one whose status or size cannot be read.
bool nonempty_file(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::status(path, ec);
  if (ec || !fs::is_regular_file(st)) return false;
  const auto size = fs::file_size(path, ec);
  return !ec && size > 0;
}

bool has_train_jsonl(const fs::path& dir) { return nonempty_file(dir / "train.jsonl"); }
bool has_valid_jsonl(const fs::path& dir) { return nonempty_file(dir / "valid.jsonl"); }

namespace {
// Adds the dataset directories directly inside one lane. A lane that cannot be opened adds
// nothing, and an error while advancing ends the scan with what was already found.
void scan_lane(const fs::path& lane, std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(lane, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    // A separate error code keeps a failed type check on one entry from being mistaken for an
    // iteration error, so only that entry is skipped.
    std::error_code type_ec;
    if (!fs::is_directory(it->path(), type_ec)) continue;
    const std::string name = util::to_utf8_lossy(it->path().filename().native());
    // The _data prefix is enough by itself, so a dataset still being prepared is listed even
    // before it has a train.jsonl.
    if (name.starts_with("_data") || has_train_jsonl(it->path())) out.push_back(it->path());
  }
}
}  // namespace

void run(std::ostream& out) {
  std::vector<fs::path> dirs;
  const fs::path root = raziduvo::paths::raziduvo_root();
  for (const char* lane : {"1_base", "2_test", "3_final"}) scan_lane(root / lane, dirs);
  std::error_code ec;
  fs::directory_iterator it(paths::datasets_dir(), ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code type_ec;
      // Unlike in the lanes, every directory here is listed whatever its name or contents; loose
      // files are passed over.
      if (fs::is_directory(it->path(), type_ec)) dirs.push_back(it->path());
    }
  }
  // unique only drops neighbouring equals, so the sort has to run before it.
  std::sort(dirs.begin(), dirs.end());
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  if (dirs.empty()) {
    out << "train datasets: (none)\n";
    return;
  }
  out << "train datasets:\n";
  for (const auto& d : dirs) {
    out << fmt::format("  {}  train.jsonl={}  valid.jsonl={}\n", util::to_utf8_lossy(d.native()),
                       has_train_jsonl(d) ? "yes" : "no", has_valid_jsonl(d) ? "yes" : "no");
  }
}

}  // namespace datasets
}  // namespace vesk::train
