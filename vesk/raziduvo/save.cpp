/*
 * Encodes the staging state as TOML and writes it to the config path, then drops the cached
 * configuration so later loads see the new state.
 */
#include <system_error>

#include "vesk/raziduvo/config.h"
#include "vesk/raziduvo/paths.h"
#include "vesk/util/atomic.h"

namespace vesk::raziduvo::save {

namespace load_file_fresh {
Result<types::RaziduvoFile> load_file_fresh() {
  return config::load_file::load_file(paths::config_path());
}
}  // namespace load_file_fresh

namespace encode {
Result<std::string> encode(const types::RaziduvoFile& file) {
  auto text = record::write_toml(file);
  if (!text) return fail(Error::cli("encode raziduvo.toml: " + text.error()));
  return std::move(*text);
}
}  // namespace encode

namespace save_file {
Result<void> save_file(const types::RaziduvoFile& file) {
  const auto path = paths::config_path();
  auto text = encode::encode(file);
  // Encoding comes before the write, so a failure here leaves the existing file untouched.
  if (!text) return fail(text.error());
  auto written = util::atomic_write(path, *text);
  if (!written) {
    return fail(Error::cli("write " + path.string() + ": " + Error::io(written.error()).message()));
  }
  // Reached only after a successful write; without it, readers would keep the cached old state.
  config::invalidate::invalidate();
  return {};
}
}  // namespace save_file

}  // namespace vesk::raziduvo::save
