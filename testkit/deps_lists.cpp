// The run list checked against what the build and the programs name.
#include "testkit/deps_lists.h"

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <tuple>

#include "testkit/shell.h"

namespace testkit {
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string, so to the check it is a file that names
// nothing.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// What ships: the files that the rooms check reads too, and the build's own files.
bool is_test_only(const std::string& rel) {
  static const std::regex test(
      R"((_test|_testutil|_testing|_fuzz|_bench|test_fixtures)\.(cpp|h)$|/testdata/|/gpu_standins/)");
  return std::regex_search(rel, test);
}

// The build's own files, and the non-test sources.
struct Shipped {
  // Kept apart because a program's bare name counts in the build files, while in the sources it
  // must open a quoted string.
  std::string build, sources;
};

// The newline added after each file keeps its last word from running into the first word of the
// next.
Shipped shipped_text(const fs::path& root) {
  Shipped shipped{read_all(root / "CMakeLists.txt") + "\n" + read_all(root / "run.sh") + "\n", {}};
  std::string& all = shipped.sources;
  for (const char* top : {"vesk", "win-tarvo-server", "tensor"}) {
    std::error_code ec;
    // A top directory that does not exist sets `ec` and is skipped; an error during the walk ends
    // the walk of that directory without a report.
    for (auto it = fs::recursive_directory_iterator(root / top, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      const std::string ext = it->path().extension().string();
      if (ext != ".cpp" && ext != ".h" && ext != ".hpp" && ext != ".cmake") continue;
      const std::string rel = fs::relative(it->path(), root).generic_string();
      if (!is_test_only(rel)) all += read_all(it->path()) + "\n";
    }
  }
  return shipped;
}

// With '-' and '+' as word characters, "foo" is not found in "foo-dev", nor "g" in "g++". A dot or
// a slash does end a word, so "foo" is found in "foo.h".
bool word_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '+';
}

// `token` stands in `text` as a word of its own.
bool names(const std::string& text, const std::string& token) {
  // A hit with a wrong neighbour does not end the search: "sox" in "soxes" fails on the 'e', and
  // the next try starts one character further on.
  for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at + 1)) {
    const bool left = at == 0 || !word_char(text[at - 1]);
    const std::size_t end = at + token.size();
    if (left && (end == text.size() || !word_char(text[end]))) return true;
  }
  return false;
}

// The names Debian's alternatives give each program file: /usr/bin/import for
// /usr/bin/import-im6.q16.
const std::map<std::string, std::set<std::string>>& program_names() {
  // Built on the first call and kept for the life of the process, so the directories are scanned
  // once.
  static const auto map = [] {
    std::map<std::string, std::set<std::string>> out;
    for (const char* dir : {"/usr/bin", "/usr/sbin"}) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(dir, ec)) {
        std::error_code e2;
        if (!fs::read_symlink(e.path(), e2).string().starts_with("/etc/alternatives/")) continue;
        // Follows the whole chain of links to the real file, because that is the path a package's
        // file list holds and tokens_of looks up. A dangling link sets `e2` and is left out.
        const fs::path real = fs::canonical(e.path(), e2);
        if (!e2) out[real.string()].insert(e.path().filename().string());
      }
    }
    return out;
  }();
  return map;
}

// How a name is looked for: a program as a word of the build's files or as a quoted command
// of the sources ("git" or "git ..."), an include as written, anything else as a word.
struct Token {
  enum class Kind { Word, Program, Include };
  Kind kind;
  std::string text;
  // The order std::set needs. It also merges equal tokens, so a directory of many headers is
  // searched for once.
  bool operator<(const Token& o) const { return std::tie(kind, text) < std::tie(o.kind, o.text); }
};

// A program name can be an ordinary word in a source comment, so there it must follow an opening
// quote: git is found in "git" and "git status", but not in a comment that mentions git.
bool found(const Shipped& s, const Token& t) {
  switch (t.kind) {
    case Token::Kind::Include:
      return s.build.find(t.text) != std::string::npos ||
             s.sources.find(t.text) != std::string::npos;
    case Token::Kind::Program:
      return names(s.build, t.text) || s.sources.find("\"" + t.text + "\"") != std::string::npos ||
             s.sources.find("\"" + t.text + " ") != std::string::npos;
    case Token::Kind::Word:
      break;
  }
  return names(s.build, t.text) || names(s.sources, t.text);
}

// What would name the package: its name, and for each installed file its program names, its
// pkg-config module, its CMake package, its include, or its shared library's run-time name.
std::set<Token> tokens_of(const std::string& package, const std::vector<std::string>& files) {
  using K = Token::Kind;
  // The package's own name is a token whatever its files are, so naming the package is enough to
  // count as use.
  std::set<Token> out = {{K::Word, package}};
  static const std::regex cmake(R"(^/usr/(lib/x86_64-linux-gnu|lib|share)/cmake/([^/]+)/)");
  // Takes one number after ".so.", so libbar.so.1 matches while libbar.so and libbar.so.1.2.3 do
  // not.
  static const std::regex soname(R"(^lib[^/]*\.so\.[0-9]+$)");
  for (const std::string& f : files) {
    const fs::path p(f);
    const std::string base = p.filename().string();
    std::smatch m;
    if (f.starts_with("/usr/bin/") || f.starts_with("/usr/sbin/") || f.starts_with("/bin/")) {
      out.insert({K::Program, base});
      if (auto it = program_names().find(f); it != program_names().end())
        for (const auto& name : it->second) out.insert({K::Program, name});
    } else if (f.find("/pkgconfig/") != std::string::npos && base.ends_with(".pc")) {
      out.insert({K::Word, base.substr(0, base.size() - 3)});
    } else if (std::regex_search(f, m, cmake)) {
      out.insert({K::Word, m[2].str()});
    } else if (f.starts_with("/usr/include/") && f.size() > 13) {
      // 13 is the length of "/usr/include/" and 17 that of "x86_64-linux-gnu/".
      // /usr/include/foo/foo.h becomes "<foo/", which matches an include of any header in that
      // directory, and /usr/include/zlib.h becomes "<zlib.h>".
      std::string rel = f.substr(13);
      if (rel.starts_with("x86_64-linux-gnu/")) rel = rel.substr(17);
      const std::size_t slash = rel.find('/');
      if (!rel.empty())
        out.insert({K::Include,
                    slash == std::string::npos ? "<" + rel + ">" : "<" + rel.substr(0, slash + 1)});
    } else if (std::regex_match(base, soname)) {
      out.insert({K::Word, base});
    }
  }
  return out;
}

// Whether a package installs anything beyond its documentation, packaging records and notes of
// its own (build-essential's list of what it stands for).
bool installs_something(const std::string& package, const std::vector<std::string>& files) {
  for (const std::string& f : files) {
    if (f.starts_with("/usr/share/doc") || f.starts_with("/usr/share/lintian") ||
        f.starts_with("/usr/share/bug") || f.starts_with("/usr/share/" + package + "/"))
      continue;
    std::error_code ec;
    // dpkg lists the directories on the way to a file too, such as /usr/share, and these must not
    // count as content. A path that does not exist here is no directory and does count.
    if (!fs::is_directory(f, ec)) return true;
  }
  return false;
}

}  // namespace

// The line "sox  # speaks" gives "sox". Whitespace is dropped everywhere, not just at the ends, so
// a line can hold only one name.
std::vector<std::string> read_package_list(const fs::path& file) {
  std::vector<std::string> out;
  std::istringstream in(read_all(file));
  for (std::string line; std::getline(in, line);) {
    line = line.substr(0, line.find('#'));
    std::string name;
    for (char c : line)
      if (!std::isspace(static_cast<unsigned char>(c))) name += c;
    if (!name.empty()) out.push_back(name);
  }
  return out;
}

// The shell prints the marker when dpkg-query fails, which tells a package that is not installed
// from one with an empty list. Lines without a leading slash, such as dpkg's notes on diversions,
// are dropped.
std::optional<std::vector<std::string>> installed_files(const std::string& package) {
  const std::string listed =
      run_shell("dpkg-query -L " + shell_quote(package) + " 2>/dev/null || echo '#missing'");
  if (listed.find("#missing") != std::string::npos) return std::nullopt;
  std::vector<std::string> out;
  std::istringstream in(listed);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with('/')) out.push_back(line);
  return out;
}

// "libc6 (>= 2.34), libfoo:any | libbar" gives libc6 and libfoo: split at commas, cut at the first
// '|', then stopped at '(' or ':'. The single quotes keep the shell from expanding ${Depends}
// itself.
std::vector<std::string> installed_depends(const std::string& package) {
  const std::string text =
      run_shell("dpkg-query -W -f='${Depends}' " + shell_quote(package) + " 2>/dev/null");
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, ',');) {
    part = part.substr(0, part.find('|'));
    std::string name;
    for (char c : part) {
      if (c == '(' || c == ':') break;
      if (!std::isspace(static_cast<unsigned char>(c))) name += c;
    }
    if (!name.empty()) out.push_back(name);
  }
  return out;
}

// The sources are read once and searched for each package in turn; the result keeps the order of
// the list file.
std::vector<UnusedPackage> unused_run_packages(
    const fs::path& root,
    const std::function<std::optional<std::vector<std::string>>(const std::string&)>& files_of,
    const std::function<std::vector<std::string>(const std::string&)>& depends_of) {
  const Shipped text = shipped_text(root);
  auto used = [&](const std::string& package, const std::vector<std::string>& files) {
    for (const Token& t : tokens_of(package, files))
      if (found(text, t)) return true;
    return false;
  };
  std::vector<UnusedPackage> out;
  for (const std::string& package : read_package_list(root / "scripts/deps.txt")) {
    auto files = files_of(package);
    if (!files) {
      out.push_back({package, "not installed"});
      continue;
    }
    bool ok = used(package, *files);
    // Only a package without content of its own is judged by its dependencies, so real files that
    // nobody names are not excused by a used dependency. One used dependency is enough, and the
    // dependencies of dependencies are not followed.
    if (!ok && !installs_something(package, *files)) {
      for (const std::string& dep : depends_of(package)) {
        auto dep_files = files_of(dep);
        if (dep_files && used(dep, *dep_files)) {
          ok = true;
          break;
        }
      }
    }
    if (!ok) out.push_back({package, "nothing it installs is named outside the tests"});
  }
  return out;
}

}  // namespace testkit
