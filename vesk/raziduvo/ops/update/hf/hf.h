// The Hugging Face Hub's file listing of a model repository, and the filter that keeps the files
// a model is made of.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/util/error.h"
#include "vesk/util/http/client.h"

namespace vesk::raziduvo::ops::update::hf {

// VESK_HF_BASE_URL when set and not empty, else the public Hub; without trailing '/'.
std::string base_url();

// How long a transfer may go without a byte before it ends with an error: 60 s unless set.
std::chrono::milliseconds& stall_timeout();

// A plain client for Hub requests: no credentials, redirects followed (downloads answer with
// one), a transfer that stalls for `stall_timeout` ended.
Result<http::Client> client();

// Weights (".safetensors"), JSON files, anything with "tokenizer" in it, and "merges.txt".
bool wanted(std::string_view name);

// The wanted `rfilename`s of GET /api/models/{repo}, the ".safetensors" files last (each group
// in the Hub's order).
Result<std::vector<std::string>> list_model_files(const std::string& repo);

// "HTTP status {code}" for an answer of 400 or above, else empty.
std::string status_error(long status);

}  // namespace vesk::raziduvo::ops::update::hf
