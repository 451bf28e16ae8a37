// Hub listing.
#include "vesk/raziduvo/ops/update/hf/hf.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vesk::raziduvo::ops::update::hf {

std::string base_url() {
  std::string base = "https://huggingface.co";
  // A variable that is set but empty counts as unset, so the public address stays in force.
  if (const char* v = std::getenv("VESK_HF_BASE_URL"); v != nullptr && *v != '\0') base = v;
  while (base.ends_with('/')) base.pop_back();
  return base;
}

std::chrono::milliseconds& stall_timeout() {
  // The limit is one object for the whole process, handed out by reference so that callers can
  // change it. client() copies it while building, so a change reaches clients made afterwards.
  static std::chrono::milliseconds limit{60'000};
  return limit;
}

Result<http::Client> client() {
  http::ClientOptions opts;
  opts.follow_redirects = true;
  opts.idle_timeout = stall_timeout();
  return http::Client::create(std::move(opts));
}

bool wanted(std::string_view name) {
  // The comparison is case-sensitive. "model.safetensors.index.json" passes through its ".json"
  // ending and therefore does not count as weights in the later ordering.
  return name.ends_with(".safetensors") || name.ends_with(".json") ||
         name.find("tokenizer") != std::string_view::npos || name.ends_with("merges.txt");
}

std::string status_error(long status) {
  if (status < 400) return {};
  return fmt::format("HTTP status {}", status);
}

Result<std::vector<std::string>> list_model_files(const std::string& repo) {
  auto c = client();
  if (!c) return fail(Error::cli(fmt::format("HF api {}: {}", repo, c.error().message())));
  http::Request req;
  req.url = base_url() + "/api/models/" + repo;
  auto resp = c->fetch(req);
  if (!resp) return fail(Error::cli(fmt::format("HF api {}: {}", repo, resp.error().message())));
  // An HTTP error arrives here as an ordinary response, so it is turned into a failure before its
  // body is parsed.
  if (resp->head.status >= 400) {
    return fail(Error::cli(fmt::format("HF api {}: {}", repo, status_error(resp->head.status))));
  }
  nlohmann::json body;
  try {
    body = nlohmann::json::parse(resp->body);
  } catch (const nlohmann::json::exception& e) {
    return fail(Error::cli(fmt::format("HF api {}: bad json: {}", repo, e.what())));
  }
  const auto siblings = body.is_object() ? body.find("siblings") : body.end();
  if (!body.is_object() || siblings == body.end() || !siblings->is_array()) {
    return fail(Error::cli(fmt::format("HF api {}: no siblings list", repo)));
  }
  std::vector<std::string> files;
  for (const auto& s : *siblings) {
    // A malformed entry is skipped without failing the whole listing.
    if (!s.is_object()) continue;
    auto it = s.find("rfilename");
    if (it == s.end() || !it->is_string()) continue;
    const auto& name = it->get_ref<const std::string&>();
    if (wanted(name)) files.push_back(name);
  }
  if (files.empty()) return fail(Error::cli(fmt::format("{}: no model files found", repo)));
  // The partition must be stable to keep the Hub's order within both groups: config.json,
  // model.safetensors, tokenizer.json becomes config.json, tokenizer.json, model.safetensors.
  std::stable_partition(files.begin(), files.end(),
                        [](const std::string& f) { return !f.ends_with(".safetensors"); });
  return files;
}

}  // namespace vesk::raziduvo::ops::update::hf
