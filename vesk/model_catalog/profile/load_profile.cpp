// The load profile; see load_profile.h.
#include "vesk/model_catalog/profile/load_profile.h"

#include <toml++/toml.h>

#include <cstdlib>
#include <limits>
#include <sstream>

#include "vesk/util/atomic.h"

namespace vesk::model_catalog::load_profile {
namespace {
namespace stdfs = std::filesystem;

// Every member in file order, so encoding, decoding and forwarding cannot drift apart.
template <class F>
void each_field(LoadProfile& p, F&& f) {
  // Loads, saves and forwards one set of optional settings, where an unset member is absent from
  // both the TOML file and the JSON. each_field() pairs every key with its member and hands both
  // to a callback, and the overloads of decode() and encode_value() pick the handling by member
  // type. Nothing is cached: current() reads the file again on each call. A new setting needs a
  // line here and, if its type is new, matching overloads. The pairing check stands apart from
  // saving and has to be called separately.
  f("gpu_enabled", p.gpu_enabled);
  f("gpu_priority", p.gpu_priority);
  f("flash_attention", p.flash_attention);
  f("chat_template", p.chat_template);
  f("kv_placement", p.kv_placement);
  f("kv_quant", p.kv_quant);
  f("batch_logical", p.batch_logical);
  f("batch_physical", p.batch_physical);
  f("max_parallel", p.max_parallel);
  f("tensor_parallel", p.tensor_parallel);
  f("cpu_moe", p.cpu_moe);
  f("draft_model", p.draft_model);
  f("draft_is_vlm", p.draft_is_vlm);
  f("main_is_vlm", p.main_is_vlm);
  f("mtp", p.mtp);
  f("jit", p.jit);
  f("ttl_seconds", p.ttl_seconds);
}

std::optional<std::uint32_t> as_u32(const toml::node& n) {
  // value_exact makes no conversions, so 1.5 is refused and not rounded. The range is tested
  // before the cast, which would turn 4294967296 into 0.
  auto v = n.value_exact<std::int64_t>();
  if (!v || *v < 0 || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

// False when the node does not hold the member's type.
bool decode(const toml::node& n, std::optional<bool>& out) {
  auto v = n.value_exact<bool>();
  if (!v) return false;
  out = *v;
  return true;
}
bool decode(const toml::node& n, std::optional<std::string>& out) {
  auto v = n.value_exact<std::string>();
  if (!v) return false;
  out = *v;
  return true;
}
bool decode(const toml::node& n, std::optional<std::uint32_t>& out) {
  out = as_u32(n);
  return out.has_value();
}
bool decode(const toml::node& n, std::optional<std::vector<std::uint32_t>>& out) {
  const toml::array* a = n.as_array();
  if (!a) return false;
  // Collected aside and stored only once every item has passed, so [1, -2] fails without leaving a
  // half-filled list.
  std::vector<std::uint32_t> v;
  for (const toml::node& item : *a) {
    auto x = as_u32(item);
    if (!x) return false;
    v.push_back(*x);
  }
  out = std::move(v);
  return true;
}

// TOML needs the words; a stream would print a bool as 1 or 0 by default.
void encode_value(std::ostream& out, bool v) { out << (v ? "true" : "false"); }
void encode_value(std::ostream& out, std::uint32_t v) { out << v; }
// Going through toml::value leaves the quoting and escaping of the string to the library.
void encode_value(std::ostream& out, const std::string& v) { out << toml::value<std::string>(v); }
void encode_value(std::ostream& out, const std::vector<std::uint32_t>& v) {
  // An empty list is written out as such, which keeps it distinct from an unset one after reading
  // back.
  if (v.empty()) {
    out << "[]";
    return;
  }
  out << "[\n";
  // The comma after the last item is valid in a TOML array.
  for (std::uint32_t x : v) out << "    " << x << ",\n";
  out << "]";
}

void forward_value(nlohmann::json& j, const char* key, const auto& v) { j[key] = v; }
}  // namespace

namespace store {
std::optional<stdfs::path> path() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::nullopt;
  return stdfs::path(home) / ".vesk" / "load_profile.toml";
}

LoadProfile load() {
  auto p = path();
  if (!p) return {};
  try {
    const toml::table t = toml::parse_file(p->string());
    LoadProfile out;
    bool ok = true;
    each_field(out, [&](const char* key, auto& member) {
      // A missing key leaves its member unset. Keys in the file that each_field() does not name
      // are never looked up, so they do no harm.
      if (const toml::node* n = t.get(key); n && !decode(*n, member)) ok = false;
    });
    // One wrong value discards the whole profile, including settings that were read correctly, so
    // a partly applied file is never returned.
    return ok ? out : LoadProfile{};
  } catch (const std::exception&) {
    return {};
  }
}

std::string encode(const LoadProfile& profile) {
  std::ostringstream out;
  // each_field() takes a mutable reference, so a const profile has to be copied first.
  LoadProfile copy = profile;
  each_field(copy, [&](const char* key, auto& member) {
    if (!member) return;
    out << key << " = ";
    encode_value(out, *member);
    out << "\n";
  });
  return out.str();
}

std::expected<void, std::string> save(const LoadProfile& profile) {
  auto p = path();
  if (!p) return std::unexpected(std::string("no HOME for ~/.vesk/load_profile.toml"));
  std::error_code ec;
  // An existing directory is no error here; a file standing in its place is.
  stdfs::create_directories(p->parent_path(), ec);
  if (ec) return std::unexpected("mkdir ~/.vesk: " + ec.message());
  const std::string text = encode(profile);
  // Through a temporary file: a crash mid-write must not leave a cut file that reads as the
  // default profile.
  if (auto r = util::atomic_write(*p, text); !r)
    return std::unexpected("write load_profile.toml: " + r.error().message());
  return {};
}
}  // namespace store

LoadProfile current() { return store::load(); }

std::expected<void, std::string> save(const LoadProfile& profile) { return store::save(profile); }

nlohmann::json forward_json(const LoadProfile& profile) {
  // Starts as an object so that a profile with nothing set gives {} and not null.
  nlohmann::json j = nlohmann::json::object();
  LoadProfile copy = profile;
  // The two flags serve the pairing check. Clearing them in the copy makes the walk skip them and
  // leaves the caller's profile alone.
  copy.draft_is_vlm.reset();
  copy.main_is_vlm.reset();
  each_field(copy, [&](const char* key, auto& member) {
    if (member) forward_value(j, key, *member);
  });
  return j;
}

namespace vlm_guard {
std::expected<void, std::string> check_vlm_pairing(const LoadProfile& p) {
  // Without a draft model the flags do not matter, even if they differ or are unset.
  if (!p.draft_model) return {};
  // This also guards the dereferences below, which need both flags to hold a value.
  if (!p.main_is_vlm || !p.draft_is_vlm)
    return std::unexpected(std::string(
        "speculative decoding needs both main_is_vlm and draft_is_vlm known to verify the "
        "projector path; set them or drop draft_model"));
  if (*p.main_is_vlm == *p.draft_is_vlm) return {};
  // The flags are known and different at this point, so a vision main model implies a text-only
  // draft, and the reverse for the last case.
  if (*p.main_is_vlm)
    return std::unexpected(
        std::string("vision main model cannot pair with a text-only draft (draft never sees "
                    "image tokens)"));
  return std::unexpected(
      std::string("text-only main cannot pair with a VLM draft (main has no projector slot for "
                  "its tokens)"));
}
}  // namespace vlm_guard

}  // namespace vesk::model_catalog::load_profile
