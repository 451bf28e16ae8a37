// win-tarvo-server: the local inference server. Reads the command line and the configuration
// files, prepares the device and memory settings, prints the banner and serves.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "win-tarvo-server/backend/qmm_switch.h"
#include "win-tarvo-server/foundation/allocation_guard.h"
#include "win-tarvo-server/foundation/mx.h"
#include "win-tarvo-server/generate/arch_registry.h"
#include "win-tarvo-server/runtime/model_load.h"
#include "win-tarvo-server/runtime/server_config.h"
#include "win-tarvo-server/runtime/server_run.h"
#include "win-tarvo-server/stream/prepare_weights.h"
#include "win-tarvo-server/train/train_cli.h"

namespace {

constexpr const char* kUsage =
    "Usage: win-tarvo-server [--host HOST] [--port PORT] [--model MODEL] [--config PATH]\n"
    "  --host     bind address       (default: 127.0.0.1)\n"
    "  --port     listen port        (default: 8765)\n"
    "  --model    model name/path    (required if no config)\n"
    "  --config   config file path   (key = value lines)\n"
    "       win-tarvo-server train --train --model MODEL --data DIR [trainer options]\n"
    "       win-tarvo-server fuse --model MODEL --adapter-path DIR --save-path DIR\n";

int usage_error(const std::string& first_line) {
  std::fputs(first_line.c_str(), stderr);
  std::fputs(kUsage, stderr);
  return 1;
}

// A TCP port written in decimal from the value's start (white space and a sign may lead, what
// follows the digits is ignored), within 0..65535; a larger number would otherwise wrap.
bool read_port(const std::string& value, int& port) {
  errno = 0;
  char* end = nullptr;
  const long n = std::strtol(value.c_str(), &end, 10);
  if (end == value.c_str() || errno == ERANGE || n < 0 || n > 65535) return false;
  port = static_cast<int>(n);
  return true;
}

int serve(int argc, char** argv) {
  quon::ServerConfig cfg;
  std::string config_path;
  for (int i = 1; i < argc; i += 2) {
    const std::string word = argv[i];
    const bool known =
        word == "--host" || word == "--port" || word == "--model" || word == "--config";
    if (!known || i + 1 >= argc) return usage_error("Unknown argument: " + word + "\n");
    const std::string value = argv[i + 1];
    if (word == "--host") {
      cfg.host = value;
    } else if (word == "--port") {
      if (!read_port(value, cfg.port)) {
        std::fprintf(stderr, "Error: --port wants a port number from 0 to 65535, not \"%s\"\n",
                     value.c_str());
        return 1;
      }
    } else if (word == "--model") {
      cfg.model = value;
    } else {
      config_path = value;
    }
  }
  quon::apply_config_stack(cfg, config_path);
  if (cfg.port < 0 || cfg.port > 65535) {
    std::fprintf(stderr, "Error: port %d is outside 0 to 65535\n", cfg.port);
    return 1;
  }
  if (cfg.model.empty()) return usage_error("Error: --model is required\n");
  if (std::getenv("QETA_CALIB_CPU") != nullptr) {
    mx::set_default_device(mx::Device(mx::Device::cpu, 0));
    std::fputs("  device:  CPU-forced (QETA_CALIB_CPU)\n", stdout);
  }
  quon::device_startup();
  quon::wire_model_if_requested(cfg.model);
  quon::apply_wired_limit();
  std::printf(
      "win-tarvo-server\n  model:   %s\n  host:    %s\n  port:    %d\n  %s\n  products: %s\n"
      "  Listening...\n",
      cfg.model.c_str(), cfg.host.c_str(), cfg.port, quon::device_banner().c_str(),
      std::string(quon::products_setting()) == "int8" ? "int8 activations" : "exact");
  std::fflush(stdout);
  quon::install_arch_registry_lookup();
  quon::install_model_loader();
  quon::run_server(cfg);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // The fine-tuning and fuse modes answer the agent's trainer and fuse command lines.
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "train" || mode == "fuse") {
      const std::vector<std::string> args(argv + 2, argv + argc);
      quon::install_arch_registry_lookup();
      const int code = mode == "train" ? quon::trainer_main(args) : quon::fuse_main(args);
      std::fflush(stdout);
      std::fflush(stderr);
      std::_Exit(code);
    }
    return serve(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    // The loader and model threads may be running (a failed bind): ending without static
    // destructors keeps them from touching torn-down objects on the way out.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
  }
}
