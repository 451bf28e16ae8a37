// The brand record compiled into the program: one key, "=" and a double-quoted value a line,
// comments after "#". Without a `theme` line the theme is "red".
#pragma once

namespace vesk::repl::widgets::brand {

inline constexpr char kActiveToml[] = R"toml(# The brand this build is made under.
name = "Vesk Code"
word = "VESK"
config_dir = ".vesk"
bundle_id = "dev.vesk.code"
)toml";

}  // namespace vesk::repl::widgets::brand
