// The linear-inputs probe: the inputs of every decoder layer's linear projections over one
// prompt, written to a new safetensors file at a path the client names. The file is created
// exclusively: it is written in full under a private name in the target directory and then
// hard-linked into place, which fails when anything exists at the path, so a racing request or a
// file created after the check is never overwritten and a killed write leaves nothing there.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <unordered_map>

#include "tensor/safetensors.h"
#include "win-tarvo-server/api/json_writer.h"
#include "win-tarvo-server/runtime/probe_routes.h"
#include "win-tarvo-server/tokenizer/tokenizer.h"

namespace quon {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRefuse = "out: refuses to overwrite an existing file";

// A directory of our own beside the target, removed with what it holds when the write ends.
class PrivateDir {
 public:
  explicit PrivateDir(const fs::path& target) {
    std::string templ = target.string() + ".partial.XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) {
      throw std::runtime_error("out: cannot create a temporary directory beside " +
                               target.string() + ": " + std::strerror(errno));
    }
    path_ = templ;
  }
  ~PrivateDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void sync_dir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

void write_exclusive(const fs::path& target,
                     const std::unordered_map<std::string, mx::array>& tensors) {
  PrivateDir dir(target);
  const fs::path staged = dir.path() / "linear_inputs.safetensors";
  mx::save_safetensors(staged.string(), tensors, {});  // synced before it is renamed into place
  if (::link(staged.c_str(), target.c_str()) != 0) {
    if (errno == EEXIST) throw ProbeBadRequest(kRefuse);
    throw std::runtime_error("out: cannot create " + target.string() + ": " + std::strerror(errno));
  }
  sync_dir(target.parent_path());
}

}  // namespace

std::string probe_linear_inputs_json(const json::Value& body, const ServerState& state) {
  const json::Value& input = body["input"];
  if (!input.is_string()) throw ProbeBadRequest("input: string required");
  const json::Value& out = body["out"];
  // On this platform a path is absolute when it begins with "/".
  if (!out.is_string() || out.str.empty() || out.str.front() != '/' ||
      fs::path(out.str).extension() != ".safetensors") {
    throw ProbeBadRequest("out: absolute .safetensors path required");
  }
  const fs::path target(out.str);
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(target, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    throw std::runtime_error("out: cannot examine " + out.str + ": " + ec.message());
  }
  if (st.type() != fs::file_type::not_found) throw ProbeBadRequest(kRefuse);
  const bool parent_ok = fs::is_directory(target.parent_path(), ec);
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    throw std::runtime_error("out: cannot examine " + target.parent_path().string() + ": " +
                             ec.message());
  }
  if (!parent_ok) throw ProbeBadRequest("out: parent directory must exist");
  std::vector<int32_t> ids = state.tokenizer.encode(input.str);
  int32_t limit = 512;
  if (body.obj.find("max_tokens") != body.obj.end()) {
    limit = probe_int(body["max_tokens"], 1, 4096, "max_tokens: must be in 1..4096");
  }
  if (ids.size() > static_cast<size_t>(limit)) ids.resize(static_cast<size_t>(limit));
  if (ids.empty()) throw ProbeBadRequest("input: tokenized to zero tokens");

  const int32_t layers = state.config.num_hidden_layers;
  probe_on_worker([&] {
    const std::vector<bool> mask(static_cast<size_t>(layers), false);
    ProbeTaps taps;
    probe_forward(ids, mask, false, nullptr, state, &taps);
    std::unordered_map<std::string, mx::array> tensors;
    for (int32_t i = 0; i < layers; ++i) {
      const size_t k = static_cast<size_t>(i);
      const std::string n = std::to_string(i);
      tensors.emplace("mlp." + n, mx::astype(taps.mlp_inputs[k], mx::float32));
      tensors.emplace("attn." + n, mx::astype(taps.attn_inputs[k], mx::float32));
      tensors.emplace("o." + n, mx::astype(taps.o_inputs[k], mx::float32));
    }
    write_exclusive(target, tensors);
  });
  return "{\"layers\":" + std::to_string(layers) + ",\"tokens\":" + std::to_string(ids.size()) +
         ",\"out\":\"" + json_escape(out.str) + "\"}";
}

}  // namespace quon
