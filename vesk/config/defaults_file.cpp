// Reading and first-run generation of ~/.vesk/defaults.toml and ~/.vesk/<user>.yaml.
#include "vesk/config/defaults_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

#include "vesk/config/paths.h"
#include "vesk/config/save.h"
#include "vesk/provider/mlx/local_stack.h"
#include "vesk/util/atomic.h"
#include "vesk/util/plain_text.h"
#include "vesk/util/record/detail.h"
#include "vesk/util/utf8.h"

namespace vesk::config {

// create_new puts this text ahead of the rendered configuration. Each line starts with #, so TOML
// reads past it; a defaults.toml converted from JSON does not carry it.
const std::string_view kDefaultsHeader =
    "# defaults.toml \u2014 generated on first run from the built-in defaults.\n"
    "#\n"
    "# THIS FILE IS YOURS. It is written once, only when absent, and is never rewritten, merged, "
    "or\n"
    "# \"refreshed\" by the app \u2014 your edits always survive an upgrade or a re-install.\n"
    "# Delete it to start over: the next run writes a fresh copy from the built-in defaults.\n"
    "#\n"
    "# Per-user overrides live beside it in <username>.yaml and win over the values here.\n";

namespace {

namespace rd = vesk::record::detail;

// Keeps calling write until the view is empty, since one call may take fewer bytes than asked: of
// 10 bytes with 4 accepted, the next pass offers the last 6. On false, the bytes already accepted
// stay in the file.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Writes the file only when it does not exist yet, so that of two first runs at once only one
// writes it, and a user's file is never replaced.
void create_new(const fs::path& path, std::string_view header, std::string_view body) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return;
  if (write_all(fd, header)) write_all(fd, body);
  ::close(fd);
}

// A value inside single quotes, which YAML reads back as written once each quote is doubled.
// Line breaks and other control characters would end or fold the scalar, so such a value is
// written double-quoted with escapes instead.
std::string yaml_quoted(std::string_view v) {
  // Bytes are tested as unsigned char so that UTF-8 bytes from 0x80 up count as plain; as negative
  // signed values they would fail the 0x20 test.
  bool plain_safe = true;
  for (unsigned char c : v) plain_safe = plain_safe && c >= 0x20 && c != 0x7f;
  std::string out;
  if (plain_safe) {
    out += '\'';
    // The name o'brien becomes 'o''brien', and an empty value becomes a bare pair of quotes.
    for (char c : v) {
      if (c == '\'') out += '\'';
      out += c;
    }
    out += '\'';
    return out;
  }
  static constexpr util::NamedEscape kNamed[] = {{'\n', 'n'}, {'\t', 't'}, {'\r', 'r'}};
  out += '"';
  util::append_escaped(out, v, kNamed, [](std::string& o, unsigned char c) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    o += "\\x";
    o += kHex[c >> 4];
    o += kHex[c & 0xf];
  });
  out += '"';
  return out;
}

// A comment ends at the line break: one inside a name must not start a line of YAML.
std::string comment_safe(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

// Looks among the direct entries only. The loop does not stop at a match, so of duplicate keys the
// last one wins. The result points into root and lives no longer than it.
const rd::Node* top_level(const rd::Node& root, std::string_view key) {
  const rd::Node* found = nullptr;
  for (const rd::Entry& e : root.entries) {
    if (e.key_is_scalar && e.key == key) found = &e.value;
  }
  return found;
}

// Whatever is not .toml goes to the YAML reader, defaults.json included. Unreadable and unparsable
// files look the same to the caller, which then tries the next name.
std::optional<AppConfig> read_candidate(const fs::path& path) {
  auto text = read_utf8_file(path);
  if (!text) return std::nullopt;
  auto got = path.extension() == ".toml" ? read_toml(*text) : read_yaml(*text);
  if (!got) return std::nullopt;
  return std::move(*got);
}

}  // namespace

namespace detail {

std::vector<fs::path>& volume_roots() {
  static std::vector<fs::path> roots = {"/Volumes", "/mnt", "/media"};
  return roots;
}

std::vector<fs::path> list_volumes(std::span<const fs::path> roots) {
  std::vector<fs::path> found;
  for (const fs::path& root : roots) {
    // A root that does not exist sets ec, so its loop body never runs; an error while stepping
    // ends that root alone and the next one is still listed.
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      // A separate error code keeps one entry that cannot be examined from ending the loop through
      // ec; that entry is just left out.
      std::error_code type_ec;
      if (it->is_directory(type_ec)) found.push_back(it->path());
    }
  }
  return found;
}

std::string generate_user_yaml(std::string_view user, const fs::path& home,
                               std::span<const fs::path> volumes,
                               const std::optional<std::string>& model_id) {
  const std::string home_text = home.string();
  // Listed as comments: a YAML list ahead of the document's keys would make the whole file
  // unreadable.
  std::string volume_block;
  // The block opens with a line break and ends without one, as the append further down adds it.
  // With no volumes, that append alone makes the blank line before the model block.
  if (!volumes.empty()) {
    volume_block = "\n# Discovered volumes:\n";
    for (std::size_t i = 0; i < volumes.size(); ++i) {
      if (i > 0) volume_block += '\n';
      volume_block += "#   - External volume: " + comment_safe(volumes[i].string());
    }
  }
  std::string model_block;
  if (model_id && !model_id->empty()) {
    model_block =
        "# Local MLX model vesk talks to. Change to your locally-served model id.\n"
        "mlx:\n"
        "  model: " +
        yaml_quoted(*model_id) + "\n";
  } else {
    model_block =
        "# Local model: unset \u2014 vesk discovers installed weights at runtime (see `vesk "
        "train models`).\n";
  }
  std::string text;
  text += "# Auto-generated for user '" + comment_safe(user) +
          "' \u2014 edit freely, never committed.\n";
  text += "# user_context rules are appended to the system prompt at runtime.\n";
  text += volume_block + "\n";
  text += model_block + "\n";
  text += "user_context:\n";
  // The rules are quoted because the colon and space after the label would otherwise make the item
  // a map, which the overlay drops.
  text += "- " + yaml_quoted("User home directory: " + home_text) + "\n";
  text += "- " + yaml_quoted("Username: " + std::string(user)) + "\n";
  text += "- " +
          yaml_quoted("To locate files, use bash with ls/find starting from " + home_text + "/") +
          "\n";
  return text;
}

}  // namespace detail

std::string generate_user_yaml(std::string_view user, const fs::path& home) {
  const auto volumes = detail::list_volumes(detail::volume_roots());
  return detail::generate_user_yaml(user, home, volumes,
                                    provider::mlx::discover_default_model_id());
}

std::string user_name() {
  for (const char* var : {"USER", "LOGNAME"}) {
    const char* v = std::getenv(var);
    if (v != nullptr && util::is_valid_utf8(v)) return v;
  }
  return "user";
}

void apply_user_overlay(AppConfig& config, std::string_view user_yaml) {
  rd::Node root;
  record::ReadError err;
  // A text that does not parse, or whose root is no map, leaves config untouched.
  if (!rd::parse_yaml(user_yaml, root, err) || root.kind != rd::Node::Kind::map) return;
  if (const rd::Node* ctx = top_level(root, "user_context");
      ctx != nullptr && ctx->kind == rd::Node::Kind::sequence) {
    std::vector<std::string> rules;
    for (const rd::Node& item : ctx->items) {
      if (item.kind == rd::Node::Kind::string) rules.push_back(item.text);
    }
    // The list replaces the earlier rules instead of adding to them, so an empty list clears them;
    // a user_context that is no list leaves them alone.
    config.user_context = std::move(rules);
  }
  if (const rd::Node* mlx = top_level(root, "mlx");
      mlx != nullptr && mlx->kind == rd::Node::Kind::map) {
    const rd::Node* model = top_level(*mlx, "model");
    if (model != nullptr && model->kind == rd::Node::Kind::string && !model->text.empty()) {
      config.mlx.model = model->text;
    }
  }
}

void migrate_json_defaults(const fs::path& dir) {
  const fs::path json = dir / "defaults.json";
  const fs::path toml = dir / "defaults.toml";
  std::error_code ec;
  if (fs::exists(toml, ec) || !fs::exists(json, ec)) return;
  auto text = read_utf8_file(json);
  if (!text) return;
  auto converted = detail::json_to_toml(*text);
  if (!converted) return;
  std::error_code dir_ec;
  if (!fs::is_directory(dir, dir_ec)) return;  // this conversion creates no directory
  (void)util::atomic_write(toml, *converted);
}

std::optional<AppConfig> load_file_defaults() {
  const auto home = home_dir();
  if (!home) return std::nullopt;
  const fs::path dir = *home / ".vesk";
  // Must come before the candidates are tried, so that a fresh conversion is found under the first
  // name in this same run.
  migrate_json_defaults(dir);

  std::optional<AppConfig> base;
  // The first file that parses wins outright; the candidates are not merged. A broken
  // defaults.toml therefore lets defaults.yaml serve as the base.
  for (const char* name : {"defaults.toml", "defaults.yaml", "defaults.yml", "defaults.json"}) {
    base = read_candidate(dir / name);
    if (base) break;
  }
  if (!base) {
    // Reached also when candidates exist but none can be read. create_new then leaves a broken
    // defaults.toml in place, and the run uses the built-in values.
    base = AppConfig::builtin();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (auto rendered = render_toml(*base))
      create_new(dir / "defaults.toml", kDefaultsHeader, *rendered);
  }

  const fs::path user_file = dir / (user_name() + ".yaml");
  std::error_code ec;
  if (!fs::exists(user_file, ec)) {
    fs::create_directories(dir, ec);
    (void)util::atomic_write(user_file, generate_user_yaml(user_name(), *home));
  }
  // The file just written is read back like an older one, so first and later runs get user_context
  // and the model by the same path.
  if (auto text = read_utf8_file(user_file)) apply_user_overlay(*base, *text);
  return base;
}

}  // namespace vesk::config
