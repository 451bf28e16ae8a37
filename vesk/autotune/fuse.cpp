/*
 * Runs the outside fuse program as a child process and turns a failed spawn, a failed wait or a
 * non-zero exit into a cli error. The child does the merging; this code passes on the paths and
 * reports the outcome.
 */
#include "vesk/autotune/fuse.h"

#include <fmt/format.h>

#include "vesk/train/run.h"
#include "vesk/util/rt/process.h"

namespace vesk::raziduvo::ops::autotune::fuse {

Result<void> run(const std::string& model, const std::filesystem::path& adapter_path,
                 const std::filesystem::path& save_path) {
  const train::which_bin::Program fuser = train::which_bin::resolve("mlx_lm.fuse");
  rt::Command cmd;
  // fuser.lead holds arguments that belong to the resolved program itself, so they must come
  // before the fuse options.
  cmd.argv = {fuser.program};
  cmd.argv.insert(cmd.argv.end(), fuser.lead.begin(), fuser.lead.end());
  cmd.argv.insert(cmd.argv.end(), {"--model", model, "--adapter-path", adapter_path.string(),
                                   "--save-path", save_path.string()});
  cmd.in = rt::Stdio::Inherit;
  cmd.out = rt::Stdio::Inherit;
  cmd.err = rt::Stdio::Inherit;
  auto child = rt::Child::spawn(cmd);
  if (!child) {
    return fail(Error::cli(
        fmt::format("spawn {}: {} (is mlx-lm installed?)", fuser.name, child.error().message())));
  }
  auto status = child->wait();
  if (!status) {
    return fail(Error::cli(fmt::format("wait {}: {}", fuser.name, status.error().message())));
  }
  if (!status->success()) {
    return fail(Error::cli(fuser.name + " exited " + train::run::execute::exit_text(*status)));
  }
  return {};
}

}  // namespace vesk::raziduvo::ops::autotune::fuse
