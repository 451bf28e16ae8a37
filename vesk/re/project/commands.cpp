// `vesk re new`, `vesk re save` and `vesk re locate`.
#include "vesk/re/project/commands.h"

#include <fmt/format.h>

#include <iostream>

#include "vesk/re/project/pipeline.h"

namespace vesk::re {
using namespace project;

namespace run_new {

Result<void> run_new(const std::vector<std::string>& args) {
  auto parsed = save_args::parse(args);
  if (!parsed)
    return fail(Error::cli("usage: vesk re new <bin> [--category=] [--<segment>=\u2026]"));
  auto loaded = pipeline::run(parsed->bin, parsed->category);
  if (!loaded) {
    if (loaded.error().read_error) return fail(std::move(*loaded.error().read_error));
    return fail(Error::cli(std::move(loaded.error().message)));
  }
  const std::string arch = pipeline::choose_arch(loaded->arch_folders, parsed->overrides);
  auto project = new_exec::new_project(loaded->root, loaded->templates, loaded->identity,
                                       parsed->bin, arch, parsed->overrides);
  if (!project) return fail(Error::cli(std::move(project.error())));
  std::cout << fmt::format("created project={} (empty \u2014 1-original seeded, 2-test empty)\n",
                           project->string());
  std::cout.flush();
  return {};
}

}  // namespace run_new

namespace run_save {

Result<void> run_save(const std::vector<std::string>& args) {
  auto parsed = save_args::parse(args);
  if (!parsed)
    return fail(
        Error::cli("usage: vesk re save <bin> [--category=] [--stage=] [--<segment>=\u2026]"));
  auto rev = save_pipeline::save_revision(parsed->bin, parsed->category, parsed->overrides);
  if (!rev) return fail(Error::cli(std::move(rev.error())));
  std::cout << fmt::format("saved revision={} from={}\n", *rev, parsed->bin);
  std::cout.flush();
  return {};
}

}  // namespace run_save

namespace run_locate {

Result<void> run_locate(const std::vector<std::string>& args) {
  auto parsed = save_args::parse(args);
  if (!parsed)
    return fail(
        Error::cli("usage: vesk re locate <bin> [--category=<c>] "
                   "[--format=<AU|VST3|\u2026>] [--<segment>=\u2026]"));
  auto lines = locate_pipeline::locate_lines(parsed->bin, parsed->category, parsed->overrides);
  if (!lines) return fail(Error::cli(std::move(lines.error())));
  for (const std::string& line : *lines) std::cout << line << '\n';
  std::cout.flush();
  return {};
}

}  // namespace run_locate

}  // namespace vesk::re
