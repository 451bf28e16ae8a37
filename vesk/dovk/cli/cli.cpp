// The dovk subcommand's format option and dispatch table.
#include "vesk/dovk/cli/cli.h"

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <map>

#include "vesk/dovk/functions/functions.h"
#include "vesk/util/plain_text.h"

namespace vesk::dovk::cli {
namespace fs = std::filesystem;

namespace args {

// Takes a dovk command line apart, runs the matching operation in the current directory and writes
// its report to a stream. run first lets take_format remove the format option wherever it stands,
// so the first argument left is the subcommand. That name selects a handler from table, which gets
// the remaining arguments and passes its typed result through rendered to become text or TOML.
// Output is written only after the handler succeeds; errors go back to the caller.
std::pair<bool, std::vector<std::string>> take_format(const std::vector<std::string>& in) {
  bool toml = false;
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const std::string& a = in[i];
    if (a == "--format") {
      // The next argument is consumed as the value whatever it is: in `restore id --format
      // --force` the flag disappears and the format is plain text. A trailing --format also means
      // plain text.
      toml = i + 1 < in.size() && in[i + 1] == "toml";
      ++i;
    } else if (a.starts_with("--format=")) {
      toml = a == "--format=toml";
    } else {
      rest.push_back(a);
    }
  }
  return {toml, std::move(rest)};
}

}  // namespace args

namespace run {

const char* const kUsage =
    "usage: vesk dovk <status|snapshot [message]|diff|log [N]|verify|restore <id> "
    "[--force]|branch|tag> [--format toml]";

namespace {

using Rest = std::vector<std::string>;
using Handler = std::function<Result<std::string>(const fs::path&, const Rest&, bool)>;

// T needs a render(bool) whose result converts to Result<std::string>; an error passes through
// unrendered.
template <class T>
Result<std::string> rendered(Result<T> r, bool toml) {
  if (!r) return fail(std::move(r.error()));
  return r->render(toml);
}

// An absent count or one that does not parse gives 20, while a valid 0 stays 0 and asks for no
// entries.
std::uint64_t log_count(const Rest& rest) {
  if (rest.empty()) return 20;
  return util::parse_unsigned_decimal(rest.front()).value_or(20);
}

// The map is built once, on the first call, and the reference stays valid until the program ends.
const std::map<std::string, Handler, std::less<>>& table() {
  namespace f = functions;
  static const std::map<std::string, Handler, std::less<>> t = {
      {"status",
       [](const fs::path& d, const Rest&, bool toml) { return rendered(f::status(d), toml); }},
      {"snapshot",
       [](const fs::path& d, const Rest& rest, bool toml) {
         std::optional<std::string> message;
         if (!rest.empty()) message = fmt::format("{}", fmt::join(rest, " "));
         return rendered(f::snapshot(d, message), toml);
       }},
      {"diff",
       [](const fs::path& d, const Rest&, bool toml) { return rendered(f::diff(d), toml); }},
      {"log", [](const fs::path& d, const Rest& rest,
                 bool toml) { return rendered(f::log(d, log_count(rest)), toml); }},
      {"verify",
       [](const fs::path& d, const Rest&, bool toml) { return rendered(f::verify(d), toml); }},
      {"restore",
       [](const fs::path& d, const Rest& rest, bool toml) -> Result<std::string> {
         if (rest.empty()) return fail(Error::cli(kUsage));
         // --force is looked for among all the arguments, including the first, which also serves
         // as the id.
         const bool force = std::ranges::find(rest, "--force") != rest.end();
         return rendered(f::restore(d, rest.front(), force), toml);
       }},
      {"branch",
       [](const fs::path& d, const Rest&, bool toml) { return rendered(f::branch(d), toml); }},
      {"tag", [](const fs::path& d, const Rest&, bool toml) { return rendered(f::tag(d), toml); }},
  };
  return t;
}

}  // namespace

Result<void> run(const std::vector<std::string>& argv, std::ostream& out) {
  auto [toml, rest] = args::take_format(argv);
  std::error_code ec;
  const fs::path dir = fs::current_path(ec);
  if (ec) return fail(Error::io(ec));
  if (rest.empty()) return fail(Error::cli(kUsage));
  const auto it = table().find(rest.front());
  if (it == table().end()) {
    return fail(
        Error::cli(fmt::format("unknown `vesk dovk` subcommand '{}'. {}", rest.front(), kUsage)));
  }
  // The handler sees only what follows the subcommand, so rest.front() inside it is the first real
  // argument.
  auto text = it->second(dir, Rest(rest.begin() + 1, rest.end()), toml);
  if (!text) return fail(std::move(text.error()));
  out << *text << '\n';
  out.flush();
  return {};
}

}  // namespace run
}  // namespace vesk::dovk::cli
