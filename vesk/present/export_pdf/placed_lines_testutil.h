// Test helper: the text lines a layout placed, read back from its content streams.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "vesk/present/export_pdf/layout.h"

namespace vesk::present::export_pdf::testutil {

struct Run {
  std::string font;    // "F1" ...
  std::string size;    // "9.5"
  std::string colour;  // "0.100 0.100 0.100"
  std::string text;    // as escaped into the stream
};

// One entry per BT...ET line, in placement order over all pages.
inline std::vector<std::vector<Run>> placed_runs(const Layout& l) {
  std::vector<std::vector<Run>> out;
  for (const Page& p : l.pages) {
    std::istringstream in(p.ops);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("BT")) out.emplace_back();
      const std::size_t tf = line.find(" Tf ");
      const std::size_t rg = line.find(" rg (");
      if (!line.starts_with("/F") || tf == std::string::npos || rg == std::string::npos) continue;
      const std::size_t sp = line.find(' ');
      out.back().push_back({line.substr(1, sp - 1), line.substr(sp + 1, tf - sp - 1),
                            line.substr(tf + 4, rg - tf - 4),
                            line.substr(rg + 5, line.size() - rg - 9)});
    }
  }
  return out;
}

// Each line as "F<n> <size> <text>" runs joined by " | ".
inline std::vector<std::string> placed(const Layout& l) {
  std::vector<std::string> out;
  for (const auto& line : placed_runs(l)) {
    std::string s;
    for (const Run& r : line) s += (s.empty() ? "" : " | ") + r.font + " " + r.size + " " + r.text;
    out.push_back(s);
  }
  return out;
}

}  // namespace vesk::present::export_pdf::testutil
