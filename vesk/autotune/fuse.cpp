#include "vesk/autotune/fuse.h"

#include <fmt/format.h>

#include "vesk/train/run.h"
#include "vesk/util/rt/process.h"

namespace vesk::raziduvo::ops::autotune::fuse {

Result<void> run(const std::string& model, const std::filesystem::path& adapter_path,
                 const std::filesystem::path& save_path) {
  rt::Command cmd;
  cmd.argv = {"mlx_lm.fuse", "--model",         model, "--adapter-path", adapter_path.string(),
              "--save-path", save_path.string()};
  cmd.in = rt::Stdio::Inherit;
  cmd.out = rt::Stdio::Inherit;
  cmd.err = rt::Stdio::Inherit;
  auto child = rt::Child::spawn(cmd);
  if (!child) {
    return fail(Error::cli(
        fmt::format("spawn mlx_lm.fuse: {} (is mlx-lm installed?)", child.error().message())));
  }
  auto status = child->wait();
  if (!status) {
    return fail(Error::cli(fmt::format("wait mlx_lm.fuse: {}", status.error().message())));
  }
  if (!status->success()) {
    return fail(Error::cli("mlx_lm.fuse exited " + train::run::execute::exit_text(*status)));
  }
  return {};
}

}  // namespace vesk::raziduvo::ops::autotune::fuse
