// When two catalogue entries are the same model, and which one stays; see loader.h.
#include <algorithm>
#include <system_error>

#include "vesk/model_catalog/loader.h"
#include "vesk/model_files/roots/roots.h"
#include "vesk/util/utf8.h"

namespace vesk::model_catalog::loader {
namespace {

namespace fs = std::filesystem;

bool is_alnum(char c) {
  // ASCII ranges only, whatever the locale. Bytes of other UTF-8 letters do not count, so a name
  // written wholly in them has an empty core.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

void push_alias(std::vector<std::string>& list, std::string core) {
  // An empty alias must stay out of the list: as a prefix it would match every other alias in
  // aliases_overlap.
  if (core.empty() || std::find(list.begin(), list.end(), core) != list.end()) return;
  list.push_back(std::move(core));
}

bool aliases_overlap(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (const std::string& x : a)
    for (const std::string& y : b)
      if (x.starts_with(y) || y.starts_with(x)) return true;
  return false;
}

// The core of the first folder below the root: with root /r, the path /r/3_final/active gives
// "3final". The root itself gives nothing.
std::optional<std::string> lane_in(const ModelEntry& e, const std::optional<fs::path>& root) {
  if (!root || !e.path) return std::nullopt;
  const std::string root_text = util::to_utf8_lossy(root->string());
  if (!e.path->starts_with(root_text)) return std::nullopt;
  const fs::path p(*e.path);
  // The text test above would let /r-old pass for the root /r, so the paths are compared as well.
  if (!roots::path_starts_with(p, *root)) return std::nullopt;
  const fs::path rest = p.lexically_relative(*root);
  if (rest.empty() || rest == ".") return std::nullopt;
  const std::string core = norm(rest.begin()->string());
  if (core.empty()) return std::nullopt;
  return core;
}

std::vector<std::string> aliases_in(const ModelEntry& e, const std::optional<fs::path>& root) {
  std::vector<std::string> list;
  const std::string full = norm(e.model_id);
  if (!full.empty()) {
    std::string_view last = e.model_id;
    if (auto slash = last.rfind('/'); slash != std::string_view::npos)
      last.remove_prefix(slash + 1);
    if (auto dash = last.find('-'); dash != std::string_view::npos) {
      // The part after the first dash stands as an alias of its own: "org/Qwen-3-8B" gives "38b"
      // and then "qwen38b". It matches names that differ in the first word, which is why same()
      // also looks at places on disk.
      std::string after = norm(last.substr(dash + 1));
      if (!after.empty() && after != full) push_alias(list, std::move(after));
    }
    push_alias(list, full);
  }
  push_alias(list, norm(e.display_name));
  if (e.path) push_alias(list, norm(*e.path));
  if (auto lane = lane_in(e, root)) push_alias(list, std::move(*lane));
  return list;
}

bool is_under_text(std::string_view s, std::string_view r) {
  // The character after the prefix must be a slash, so /a/bc is not under /a/b.
  return s == r || (s.starts_with(r) && s.size() > r.size() && s[r.size()] == '/');
}

std::uint8_t rank_in(const ModelEntry& e, const std::vector<std::string>& live_ids,
                     const std::optional<fs::path>& root) {
  // Tested first, so a model that is being served gets 5 even when it lies in an archive folder.
  if (std::find(live_ids.begin(), live_ids.end(), e.model_id) != live_ids.end()) return 5;
  if (e.path) {
    std::string_view rest = *e.path;
    while (true) {
      const auto slash = rest.find('/');
      std::string_view part = rest.substr(0, slash);
      // A whole path component has to match, in any case: "Archive" counts and "archive-old" does
      // not.
      if (roots::ascii_lower(part) == "archive") return 1;
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  if (is_under(e, root)) return 4;
  if (e.model_id.starts_with("/")) return 2;
  return 3;
}

// `p` is `base` or lies below it; both are normal absolute paths.
bool inside(std::string_view p, std::string_view base) {
  // Without this, the base "/m/" would look for a second slash after its own and miss "/m/x".
  if (base.ends_with('/')) base.remove_suffix(1);
  return p == base || (p.starts_with(base) && p.size() > base.size() && p[base.size()] == '/');
}

// What the duplicate test needs of one entry, computed once per build: identities touch the
// file system and the comparison is pairwise.
struct Facts {
  Identity id;
  std::string path_text;  // the path identity as text: canonical forms compare as strings
  std::vector<std::string> aliases;
  // The weights are a path on disk (the id names them and they exist), so a different place on
  // disk is a different model even when the names look alike.
  std::optional<std::string> placed;
  bool local = false;
  std::string model_id;
};

Facts facts_of(const ModelEntry& e, const std::optional<fs::path>& root) {
  // The values follow the order of the fields in Facts, so a field added or moved there has to be
  // matched here.
  Facts f{key(e), {}, aliases_in(e, root), std::nullopt, e.local, e.model_id};
  if (f.id.kind == Identity::Kind::path) f.path_text = f.id.path.lexically_normal().string();
  if (e.local && e.model_id.starts_with("/") && f.id.kind == Identity::Kind::path) {
    std::error_code ec;
    // A path identity does not prove that the file exists, since canonicalize hands a missing path
    // back unchanged.
    if (fs::exists(f.id.path, ec)) f.placed = f.path_text;
  }
  return f;
}

// Equal identities settle it at once, for keyed entries too. Names are compared last, between two
// local entries, and not when both have places on disk with neither inside the other.
bool same(const Facts& a, const Facts& b) {
  if (a.id.kind == b.id.kind) {
    switch (a.id.kind) {
      case Identity::Kind::path:
        if (a.path_text == b.path_text) return true;
        break;
      case Identity::Kind::name:
        if (a.id.name == b.id.name) return true;
        break;
      case Identity::Kind::none:
        // Used through same_key; dedupe keeps an incoming entry without an identity before it gets
        // here.
        if (a.model_id == b.model_id) return true;
        break;
    }
  }
  if (!a.local || !b.local) return false;
  if (a.placed && b.placed && !inside(*a.placed, *b.placed) && !inside(*b.placed, *a.placed))
    return false;
  return aliases_overlap(a.aliases, b.aliases);
}

}  // namespace

std::string norm(std::string_view text) {
  if (auto slash = text.rfind('/'); slash != std::string_view::npos) text.remove_prefix(slash + 1);
  std::string out;
  for (char c : text) {
    if (!is_alnum(c)) continue;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

bool same_core(std::string_view a, std::string_view b) {
  const std::string x = norm(a), y = norm(b);
  return !x.empty() && !y.empty() && (x.starts_with(y) || y.starts_with(x));
}

std::optional<fs::path> canonicalize(const fs::path& p) {
  std::error_code ec;
  (void)fs::symlink_status(p, ec);
  // Nothing can be looked up at this path, so it stays as given and can still serve as an
  // identity. A dangling link gets past this test, fails in canonical below and gives no result.
  if (ec) return p;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

// A GGUF row names its file in the id and the folder in `path`; the file is what identifies it,
// or two quantisations in one folder would count as one model.
namespace {
std::optional<std::string> picked_path(const ModelEntry& e) {
  if (e.model_id.starts_with("/")) return e.model_id;
  if (e.path && !e.path->empty()) return e.path;
  return std::nullopt;
}
}  // namespace

Identity key(const ModelEntry& e) {
  if (norm(e.model_id).empty()) return {};
  if (e.local) {
    if (auto p = picked_path(e)) {
      if (auto c = canonicalize(*p)) return Identity{Identity::Kind::path, *c, {}};
    }
  }
  // The provider is part of the name, so the same id from two keyed providers stays two models.
  return Identity{Identity::Kind::name, {}, e.provider + ":" + e.model_id};
}

std::optional<fs::path> weights_path(const ModelEntry& e) {
  auto p = picked_path(e);
  if (!p) return std::nullopt;
  return canonicalize(*p);
}

std::optional<std::string> lane_name(const ModelEntry& e) {
  return lane_in(e, roots::raziduvo_root());
}

std::vector<std::string> aliases(const ModelEntry& e) {
  return aliases_in(e, roots::raziduvo_root());
}

bool name_match(const ModelEntry& a, const ModelEntry& b) {
  return aliases_overlap(aliases(a), aliases(b));
}

bool same_key(const ModelEntry& a, const ModelEntry& b) {
  const auto root = roots::raziduvo_root();
  // Works out both sets of facts afresh on each call, with file system access; dedupe does so once
  // per entry.
  return same(facts_of(a, root), facts_of(b, root));
}

bool is_under(const ModelEntry& e, const std::optional<fs::path>& root) {
  if (!root) return false;
  const std::string r = util::to_utf8_lossy(root->string());
  // Compares text without resolving links, and either the id or the path is enough.
  return is_under_text(e.model_id, r) || (e.path && is_under_text(*e.path, r));
}

std::uint8_t rank(const ModelEntry& e, const std::vector<std::string>& live_ids) {
  return rank_in(e, live_ids, roots::raziduvo_root());
}

std::vector<ModelEntry> dedupe(std::vector<ModelEntry> list,
                               const std::vector<std::string>& live_ids) {
  // Read once, so the whole list is judged against the same root.
  const auto root = roots::raziduvo_root();
  std::vector<ModelEntry> out;
  // `out`, `kept` and `ranks` share their indexes: a change to one needs the same change to the
  // others.
  std::vector<Facts> kept;  // beside `out`, one per entry with an identity or not
  std::vector<std::uint8_t> ranks;
  out.reserve(list.size());
  for (ModelEntry& e : list) {
    Facts f = facts_of(e, root);
    // Facts and rank are taken before the entry is moved from.
    const std::uint8_t r = rank_in(e, live_ids, root);
    if (f.id.kind != Identity::Kind::none) {
      std::size_t i = 0;
      while (i < out.size() && !same(kept[i], f)) ++i;
      if (i < out.size()) {
        // A better copy takes over the slot of the one it replaces, so the order of the list
        // holds. On a tie the earlier entry stays.
        if (ranks[i] < r) {
          out[i] = std::move(e);
          // Later entries are compared with the winner, so its facts must replace the loser's.
          kept[i] = std::move(f);
          ranks[i] = r;
        }
        continue;
      }
    }
    out.push_back(std::move(e));
    kept.push_back(std::move(f));
    ranks.push_back(r);
  }
  return out;
}

}  // namespace vesk::model_catalog::loader
