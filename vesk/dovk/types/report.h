// What every dovk report record shares: reading from the tool's TOML, writing back as TOML
// or compact JSON, and the short form of identifiers.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "vesk/util/error.h"
#include "vesk/util/record/record.h"

namespace vesk::dovk::types {

using Json = nlohmann::ordered_json;

template <class T>
concept Report = record::Record<T> && requires(const T& r) {
  { r.to_json_value() } -> std::same_as<Json>;
};

// The first 12 bytes of an identifier, or all of it when the cut would split a character.
std::string short_id(std::string_view text);

template <Report T>
Result<T> read_report(std::string_view text) {
  auto r = record::read_toml<T>(text);
  if (!r) return fail(Error::cli("dovk output is not the expected TOML: " + r.error().text));
  return std::move(*r);
}

template <Report T>
Result<std::string> write_toml(const T& report) {
  auto r = record::write_toml(report);
  if (!r) return fail(Error::cli("cannot render dovk TOML: " + r.error()));
  return std::move(*r);
}

Result<std::string> dump_json(const Json& value);

// The record's TOML form with the flag set, else its plain text.
template <Report T>
Result<std::string> render_report(const T& report, bool toml) {
  if (toml) return write_toml(report);
  return report.text();
}

// A JSON array of the items' own JSON values.
template <class Item>
Json json_items(const std::vector<Item>& items) {
  Json a = Json::array();
  for (const auto& i : items) a.push_back(i.to_json_value());
  return a;
}

}  // namespace vesk::dovk::types
