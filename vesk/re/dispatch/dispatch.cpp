#include "vesk/re/dispatch/dispatch.h"

#include <fmt/format.h>

#include "vesk/re/project/commands.h"
#include "vesk/re/run.h"

namespace vesk::re::run {

Result<void> handle(std::string_view word, const std::vector<std::string>& args) {
  if (word == "addr") return run_addr::run_addr(args);
  if (word == "info") return run_info::run_info(args);
  if (word == "funcscan") return run_funcscan::run_funcscan(args);
  if (word == "locate") return run_locate::run_locate(args);
  if (word == "save") return run_save::run_save(args);
  if (word == "new") return run_new::run_new(args);
  return fail(Error::cli(fmt::format(
      "unknown `vesk re` subcommand '{}'. Use: addr | info | funcscan | locate | save | new",
      word)));
}

}  // namespace vesk::re::run
