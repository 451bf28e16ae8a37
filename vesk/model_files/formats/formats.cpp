// The built-in formats table and the lookups; see formats.h.
#include "vesk/model_files/formats/formats.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <system_error>

#include "vesk/util/platform.h"
#include "vesk/util/record/record.h"
#include "vesk/util/utf8.h"

namespace vesk::model_catalog::formats {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBuiltin = R"TOML(
# Model format → display group + engine family, and family → vesk provider factory.
# This is DATA, hot-loaded (embedded default + ~/.vesk/formats/formats.toml override). To support a
# new on-disk format or engine, add a row here — NO code change. Grouping (picker headers) AND engine
# routing both read this one table, so they can never disagree.

# ── format id (from `lms ls` "format") → picker group + engine family ────────────────────────────
[format.gguf]
group  = "LM Studio"   # llama.cpp models: grouped under LM Studio
family = "llama"       # runs on the llama.cpp engine

[format.safetensors]
group  = "MLX"         # Apple-Silicon MLX weights
family = "mlx"

[format.mlx]
group  = "MLX"         # already-converted MLX weights
family = "mlx"

# Fallback for any format not listed above — keeps an unknown format visible + routable, never hidden.
[format.default]
group  = "Local"
family = "mlx"

# ── engine family → concrete vesk provider factory ────────────────────────────────────────────────
# `factory` is the primary engine. `fallback` (optional) means MULTIPLE engines can serve this family,
# so vesk applies the running-engine rule: use `factory` when an engine of that family is running/
# selected, else `fallback`. No `fallback` → always `factory` (single-engine family).
[family.mlx]
factory  = "mlx"        # mlx-tarvo / mlx-lm (Apple Silicon)
fallback = "lmstudio"   # LM Studio serves MLX too → running-engine rule picks between them

[family.llama]
factory = "lmstudio"    # llama.cpp only runs under LM Studio → static, no fallback
)TOML";

struct FormatRecord {
  std::string group;
  std::string family;
  static void describe(record::Fields<FormatRecord>& f) {
    f.name("FormatSpec");
    f.field("group", &FormatRecord::group);
    f.field("family", &FormatRecord::family);
  }
};

struct FamilyRecord {
  std::string factory;
  std::optional<std::string> fallback;
  static void describe(record::Fields<FamilyRecord>& f) {
    f.name("FamilySpec");
    f.field("factory", &FamilyRecord::factory);
    f.field("fallback", &FamilyRecord::fallback);
  }
};

struct TableRecord {
  std::map<std::string, FormatRecord> format;
  std::map<std::string, FamilyRecord> family;
  static void describe(record::Fields<TableRecord>& f) {
    f.name("Table");
    f.field("format", &TableRecord::format);
    f.field("family", &TableRecord::family);
  }
};

std::optional<Table> parse(std::string_view text) {
  auto r = record::read_toml<TableRecord>(text);
  if (!r) return std::nullopt;
  Table t;
  for (auto& [id, row] : r->format)
    t.format.emplace(id, FormatSpec{std::move(row.group), std::move(row.family)});
  for (auto& [id, row] : r->family)
    t.family.emplace(id, FamilySpec{std::move(row.factory), std::move(row.fallback)});
  return t;
}

Table builtin_table() {
  auto t = parse(builtin_text());
  if (!t) {
    std::cerr << "embedded formats.toml is valid\n";
    std::abort();
  }
  return std::move(*t);
}

}  // namespace

std::string_view builtin_text() { return kBuiltin.substr(1); }  // past the raw string's newline

std::optional<fs::path> user_file() {
  auto home = platform::home_dir();
  if (!home) return std::nullopt;
  return *home / ".vesk" / "formats" / "formats.toml";
}

Table table() {
  const auto path = user_file();
  if (!path) return builtin_table();
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  (void)fs::symlink_status(*path, ec);
  if (ec) {
    // Exclusive creation: two processes seeding at once never truncate each other's file.
    const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      const std::string_view text = builtin_text();
      (void)!::write(fd, text.data(), text.size());
      ::close(fd);
    }
  }
  auto text = util::read_utf8_file(*path);
  if (!text) return builtin_table();
  if (auto t = parse(*text)) return std::move(*t);
  return builtin_table();
}

std::string group_for(std::string_view format) {
  const Table t = table();
  if (auto it = t.format.find(std::string(format)); it != t.format.end()) return it->second.group;
  if (auto it = t.format.find("default"); it != t.format.end()) return it->second.group;
  return "Local";
}

std::string family_of_group(std::string_view group) {
  const Table t = table();
  for (const auto& [id, row] : t.format) {
    if (row.group == group) return row.family;
  }
  return "mlx";
}

std::pair<std::string, std::optional<std::string>> engines(std::string_view family) {
  const Table t = table();
  if (auto it = t.family.find(std::string(family)); it != t.family.end())
    return {it->second.factory, it->second.fallback};
  return {"lmstudio", std::nullopt};
}

}  // namespace vesk::model_catalog::formats
