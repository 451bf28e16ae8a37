// The two package lists as a check: scripts/deps.txt (what ./run.sh installs) holds only what
// the build or the programs use, and what only the tests use belongs in scripts/deps-test.txt.
//
// A package counts as used when something it installs is named outside the tests: one of its
// programs (its name as a word), a pkg-config module or CMake package it brings, a header
// directory or header it brings (as an include), or a shared library it brings by its run-time
// name (as the programs open them). The files searched are CMakeLists.txt, run.sh and the
// non-test sources of vesk/, win-tarvo-server/ and tensor/.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testkit {

// The package names of a list file: one a line, "#" starts a comment.
std::vector<std::string> read_package_list(const std::filesystem::path& file);

// The files a package installed, or nothing when it is not installed (dpkg's own record).
std::optional<std::vector<std::string>> installed_files(const std::string& package);

struct UnusedPackage {
  std::string package;
  std::string why;  // "not installed", or "nothing it installs is named outside the tests"
};

// The packages of `root`/scripts/deps.txt that nothing outside the tests uses. `files_of` gives
// a package's installed files. A package that installs only documentation (a metapackage) is
// judged by the packages it depends on, given by `depends_of`.
std::vector<UnusedPackage> unused_run_packages(
    const std::filesystem::path& root,
    const std::function<std::optional<std::vector<std::string>>(const std::string&)>& files_of,
    const std::function<std::vector<std::string>(const std::string&)>& depends_of);

// The direct dependencies dpkg records for an installed package (alternatives: the first).
std::vector<std::string> installed_depends(const std::string& package);

}  // namespace testkit
