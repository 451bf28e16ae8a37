// A TOML writer for whole documents read by toml++: tables and keys in byte order of their
// names, plain keys of a table before its sub-tables, values in their plain form.
#pragma once

#include <toml++/toml.h>

#include <string>

namespace vesk::repl::rendering::detail {

std::string to_toml_text(const toml::table& doc);

}  // namespace vesk::repl::rendering::detail
