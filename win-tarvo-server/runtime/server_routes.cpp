// Status, instance and reload routes. Bodies are compact JSON built by concatenation; every text
// that comes from the model or the file system goes through json_escape.
#include "win-tarvo-server/runtime/server_routes.h"

#include <httplib.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <system_error>

#include "win-tarvo-server/accounting/eval_accounting.h"
#include "win-tarvo-server/api/json_writer.h"
#include "win-tarvo-server/backend/qmm_switch.h"
#include "win-tarvo-server/foundation/json.h"
#include "win-tarvo-server/foundation/os.h"
#include "win-tarvo-server/generate/draft_governor.h"
#include "win-tarvo-server/kvcache/cache_telemetry.h"
#include "win-tarvo-server/media/audio/audio_features.h"
#include "win-tarvo-server/media/audio/transcribe.h"
#include "win-tarvo-server/runtime/http_server.h"
#include "win-tarvo-server/runtime/served_model_id.h"

namespace quon {
namespace {

// Builds the JSON answers of the server's own routes and binds them to handlers. The status and
// instance builders turn what the worker reports at that moment into one string, which the
// registrars' handlers send unchanged. Handlers hold the worker by reference, so it must outlive
// the server. The reload and audio groups decide from the environment, once at registration,
// whether their routes exist. A reload request goes through field parsing to the worker, whose
// result picks the HTTP status; an upload goes through a temporary file to the transcriber, and
// one failure text decides the reply.
std::string json_str(const std::string& text) { return '"' + json_escape(text) + '"'; }

const char* state_name(const InferenceWorker& worker) { return lifecycle_name(worker.lifecycle()); }

}  // namespace

std::string live_id(const InferenceWorker& worker) { return served_model_id(worker.model_dir()); }

uint64_t total_memory_bytes() { return os::total_ram_bytes(); }

std::string health_json(const InferenceWorker& worker) {
  std::string out = "{\"status\":\"";
  out += state_name(worker);
  out += "\",\"model\":" + json_str(live_id(worker));
  out += ",\"use_metal\":";
  out += qmm_use_metal() ? "true" : "false";
  out += ",\"products\":\"";
  out += products_setting();
  out += '"';
  // Spliced straight between the closing quote of the previous value and the final brace, so
  // whatever this returns has to bring its own leading comma and be complete key and value pairs.
  out += eval_reason_status_fields();
  out += '}';
  return out;
}

// The worker, draft and cache figures are three separate snapshots taken one after another, so
// under load they may describe slightly different moments. The draft and cache strings are
// inserted without quotes or escaping and must each be a complete JSON value.
std::string metrics_json(const InferenceWorker& worker) {
  WorkerMetrics m = worker.metrics();
  std::string draft = DraftGovernor::instance().json();
  std::string cache = CacheTelemetryHub::instance().json();
  std::string out = "{\"queue_depth\":" + std::to_string(m.queue_depth);
  out += ",\"active\":" + std::to_string(m.active);
  out += ",\"capacity\":" + std::to_string(m.capacity);
  out += ",\"slots_free\":" + std::to_string(m.slots_free);
  out += ",\"cache\":" + cache;
  out += ",\"draft\":" + draft + '}';
  return out;
}

std::string capability_json(InferenceWorker& worker) {
  // The lease stays in scope until the function returns, which covers every read of the loaded
  // config below. When none is granted the loaded state is not touched, and the body carries the
  // lifecycle name in place of the model's details.
  StateLease lease = worker.acquire_state();
  std::string out = "{\"model\":" + json_str(live_id(worker));
  if (lease) {
    const ModelConfig& cfg = worker.loaded_state().config;
    out += ",\"state\":\"ready\",\"arch\":" + json_str(cfg.arch);
    out += ",\"model_type\":" + json_str(cfg.model_type);
    out += ",\"context\":" + std::to_string(cfg.max_position_embeddings);
    out += ",\"quant_bits\":" + std::to_string(cfg.quant_bits);
  } else {
    out += ",\"state\":\"";
    out += state_name(worker);
    out += '"';
  }
  out += ",\"tools\":true}";
  return out;
}

std::string survey_json(const InferenceWorker& worker) {
  WorkerMetrics m = worker.metrics();
  std::string out = "{\"device\":\"apple-metal\",\"total_memory_bytes\":";
  out += std::to_string(total_memory_bytes());
  out += ",\"model\":" + json_str(live_id(worker));
  out += ",\"capacity\":" + std::to_string(m.capacity) + '}';
  return out;
}

std::string instances_json(const InferenceWorker& worker) {
  std::string out = "{\"state\":\"";
  out += state_name(worker);
  out += "\",\"max_instances\":1,\"multi_instance\":false,\"loaded_instances\":[";
  // The list is copied once and the loop reads only that copy. With no instance the array is
  // simply empty, and the error text read afterwards is a separate query that may already reflect
  // a later event.
  std::vector<ModelInstance> list = worker.instances();
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"id\":" + json_str(list[i].id) + ",\"state\":\"" + list[i].state +
           "\",\"generation\":" + std::to_string(list[i].generation) + '}';
  }
  out += ']';
  std::string err = worker.last_error();
  if (!err.empty()) out += ",\"last_error\":" + json_str(err);
  out += '}';
  return out;
}

// Both "/health" and "/api/status" answer with the same body. The reply helper captures nothing
// and is copied into each handler, so it may go out of scope when registration ends; the worker is
// captured by reference and may not.
void register_status_routes(httplib::Server& server, InferenceWorker& worker) {
  auto json_reply = [](httplib::Response& res, const std::string& body) {
    res.set_content(body, "application/json");
  };
  server.Get("/health", [&worker, json_reply](const httplib::Request&, httplib::Response& res) {
    json_reply(res, health_json(worker));
  });
  server.Get("/api/status", [&worker, json_reply](const httplib::Request&, httplib::Response& res) {
    json_reply(res, health_json(worker));
  });
  server.Get("/metrics", [&worker, json_reply](const httplib::Request&, httplib::Response& res) {
    json_reply(res, metrics_json(worker));
  });
  server.Get("/capability", [&worker, json_reply](const httplib::Request&, httplib::Response& res) {
    json_reply(res, capability_json(worker));
  });
  server.Get("/v0/survey", [&worker, json_reply](const httplib::Request&, httplib::Response& res) {
    json_reply(res, survey_json(worker));
  });
}

void register_instances_route(httplib::Server& server, InferenceWorker& worker) {
  server.Get("/api/v1/models", [&worker](const httplib::Request&, httplib::Response& res) {
    res.set_content(instances_json(worker), "application/json");
  });
}

bool reload_routes_enabled() {
  const char* v = std::getenv("QETA_RELOAD");
  // Unset, empty and exactly "0" mean off. The text is not otherwise interpreted, so "false" or
  // "00" turns the routes on.
  return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

bool is_loopback_host(const std::string& host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  // 127.0.0.0/8 in dotted form: four decimal parts, the first 127.
  int parts[4];
  char tail = 0;
  if (std::sscanf(host.c_str(), "%d.%d.%d.%d%c", &parts[0], &parts[1], &parts[2], &parts[3],
                  &tail) != 4) {
    return false;
  }
  for (int p : parts)
    if (p < 0 || p > 255) return false;
  return parts[0] == 127;
}

// Returns true only with a non-empty model; otherwise the error holds text ready to be placed
// inside a JSON string. On a body that does not parse, the model argument is left as the caller
// passed it.
bool parse_model_field(const std::string& body, std::string& model, std::string& error) {
  json::Value doc;
  try {
    doc = json::parse_document(body);
  } catch (const std::exception& e) {
    // Escaped here because apply_reload_error inserts its message as it stands; escaping there as
    // well would double the backslashes.
    error = "bad JSON body: " + json_escape(e.what());
    return false;
  }
  const json::Value& v = doc["model"];
  // A model of another type, such as a number, becomes empty and is reported just like an absent
  // field.
  model = v.is_string() ? v.str : "";
  if (model.empty()) {
    error = "missing required field: model";
    return false;
  }
  return true;
}

// The message must already be escaped for JSON, since it is placed between quotes unchanged. The
// texts from parse_model_field meet this.
void apply_reload_error(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  res.set_content("{\"error\":\"" + message + "\"}", "application/json");
}

std::string reload_result_json(const ReloadResult& r) {
  std::string out = "{\"reloaded\":";
  out += r.reloaded ? "true" : "false";
  out += ",\"state\":" + json_str(r.state);
  out += ",\"generation\":" + std::to_string(r.generation);
  out += ",\"error\":" + json_str(r.error) + '}';
  return out;
}

void apply_reload_result(httplib::Response& res, const ReloadResult& r) {
  // A result that did not reload is a 500 only when its state is "error"; with any other state it
  // counts as a conflict with what the worker is doing and answers 409. Unload replies pass
  // through the same mapping.
  res.status = r.reloaded ? 200 : (r.state == "error" ? 500 : 409);
  res.set_content(reload_result_json(r), "application/json");
}

bool client_path_routes_allowed(const std::string& bind_host, const char* group) {
  const char* remote = std::getenv("QETA_ALLOW_REMOTE_RELOAD");
  // The override must be exactly "1"; "true" or "yes" leaves a non-loopback bind refused.
  if (is_loopback_host(bind_host) || (remote != nullptr && std::strcmp(remote, "1") == 0)) {
    return true;
  }
  std::fprintf(stderr,
               "[mlx-tarvo] %s routes NOT registered: %s is not a loopback address "
               "(QETA_ALLOW_REMOTE_RELOAD=1 allows them)\n",
               group, bind_host.c_str());
  return false;
}

void register_reload_routes(httplib::Server& server, InferenceWorker& worker,
                            const std::string& bind_host) {
  // The order matters for the log: with reloading switched off the second check is never run, so
  // no refusal is printed for routes nobody asked for.
  if (!reload_routes_enabled() || !client_path_routes_allowed(bind_host, "reload")) return;
  server.Post("/api/v1/models/reload",
              [&worker](const httplib::Request& req, httplib::Response& res) {
                std::string model, error;
                if (!parse_model_field(req.body, model, error)) {
                  apply_reload_error(res, 400, error);
                  return;
                }
                apply_reload_result(res, worker.reload(model));
              });
  server.Post("/api/v1/models/unload", [&worker](const httplib::Request&, httplib::Response& res) {
    apply_reload_result(res, worker.unload());
  });
}

namespace {

// The longest upload transcribed, from QETA_STT_MAX_SECONDS: by default an hour, less on a
// machine whose memory would not hold an hour's upload, samples and features (about 1 MB a
// second with the upload's copies) eight times over.
int64_t stt_max_seconds() {
  const char* env = std::getenv("QETA_STT_MAX_SECONDS");
  if (env != nullptr && *env != '\0') {
    char* end = nullptr;
    const long long v = std::strtoll(env, &end, 10);
    // The whole text has to be a positive number: "90" is taken, while "90s", "0" and "-5" are
    // reported and fall through to the default.
    if (end != env && *end == '\0' && v > 0) return v;
    std::fprintf(stderr,
                 "[mlx-tarvo] speech: QETA_STT_MAX_SECONDS=%s is not a positive number "
                 "of seconds; using the default\n",
                 env);
  }
  constexpr int64_t kHour = 3600;
  constexpr int64_t kBytesPerSecond = int64_t{1} << 20;
  // With 8 GiB of memory an eighth is 1 GiB, which gives 1024 seconds; with 32 GiB it gives 4096,
  // which the hour then caps at 3600. An unknown size of 0 gives 0 and falls back to the full hour
  // rather than refusing every upload.
  const int64_t fits = static_cast<int64_t>(os::total_ram_bytes() / 8 / kBytesPerSecond);
  return fits > 0 ? std::min(kHour, fits) : kHour;
}

// A fault of the upload itself, in the error object clients read as theirs.
void audio_input_error(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  res.set_content(
      "{\"error\":{\"message\":" + json_str(message) + ",\"type\":\"invalid_request_error\"}}",
      "application/json");
}

}  // namespace

void register_audio_route(httplib::Server& server, InferenceWorker& worker) {
  if (std::getenv("QETA_STT") == nullptr) return;
  // Checked here only to warn at start-up. The route is registered all the same and each request
  // checks again, so a problem that has since cleared no longer blocks it.
  const std::string problem = yul::audio::speech_model_problem(yul::audio::STTConfig{});
  if (!problem.empty()) std::fprintf(stderr, "[mlx-tarvo] speech: %s\n", problem.c_str());
  const int64_t max_seconds = stt_max_seconds();
  server.Post("/v1/audio/transcriptions", [&worker, max_seconds](
                                              const httplib::Request& req, httplib::Response& res,
                                              const httplib::ContentReader& content) {
    // What the request freed goes back to the system when it ends: the heaps of the many
    // threads that serve requests would otherwise each keep the pages of the uploads they read.
    struct GiveBack {
      // Declared before the handler's other locals so that it is destroyed after them; trimming
      // earlier would miss the memory they still hold.
      ~GiveBack() { ::malloc_trim(0); }
    } give_back;
    const std::filesystem::path path = os::make_temp_file("qeta-stt-");
    std::error_code ignored;
    // The first "file" part goes to the file as it arrives: an upload is never held in memory,
    // where its buffers would stay in this worker thread's heap after the request.
    bool found = false;
    bool written = true;
    {
      std::ofstream out;
      if (!path.empty()) out.open(path, std::ios::binary | std::ios::trunc);
      bool in_file = false;
      auto write = [&](const char* data, size_t n) {
        // Write errors do not stop the reading: the stream remembers them, and the check after
        // closing reports them once the body has been consumed.
        if (in_file) out.write(data, static_cast<std::streamsize>(n));
        return true;
      };
      const bool read = req.is_multipart_form_data()
                            ? content(
                                  [&](const httplib::MultipartFormData& part) {
                                    // Only the first matching part switches writing on. For parts
                                    // "model", "file", "file" the flag goes false, true, false, so
                                    // a second file is read but not appended to the first. A body
                                    // that is not multipart never sets it and ends as a missing
                                    // field.
                                    in_file = !found && part.name == "file";
                                    found = found || in_file;
                                    return true;
                                  },
                                  write)
                            : content(write);
      if (!read) {
        // The library has set the status of a body that could not be read (400, or 413 past
        // the payload bound).
        if (!path.empty()) std::filesystem::remove(path, ignored);
        if (res.status < 400) res.status = 400;
        res.set_content("{\"error\":\"the upload could not be read\"}", "application/json");
        return;
      }
      if (out.is_open()) {
        // Closing flushes the last buffered bytes, so a full disk may show only now; the failure
        // has to be read after the close.
        out.close();
        written = !out.fail();
      }
    }
    auto fail = [&](int status, const std::string& body) {
      if (!path.empty()) std::filesystem::remove(path, ignored);
      res.status = status;
      res.set_content(body, "application/json");
    };
    // The sender's mistake is reported ahead of the server's own problems, so a request without a
    // file gets 400 even when the speech model or the temporary file is unavailable.
    if (!found) return fail(400, "{\"error\":\"missing 'file' field\"}");
    const std::string problem = yul::audio::speech_model_problem(yul::audio::STTConfig{});
    if (!problem.empty()) return fail(500, "{\"error\":" + json_str(problem) + "}");
    if (path.empty()) return fail(500, "{\"error\":\"cannot create temp file\"}");
    if (!written) return fail(500, "{\"error\":\"cannot write the upload to a temp file\"}");
    const std::string utf8 = path.string();  // paths are UTF-8 here
    yul::audio::TranscribeOptions options;
    options.max_seconds = max_seconds;
    // While a model serves, the encoder's pieces are jobs of the model thread, so that they
    // take turns with its steps instead of holding the framework for the whole recording.
    options.run_step = [&worker](const std::function<void()>& piece) {
      // Tested anew for each piece, so a recording begun while the model loads moves to the model
      // thread once it is ready. Until then pieces run on this request's thread.
      if (worker.lifecycle() != Lifecycle::ready) return piece();
      std::string error = worker.run_on_worker_sync(piece);
      // The worker reports a failed job as text; throwing it again here stops the transcription
      // and leads to the 500 reply below.
      if (!error.empty()) throw std::runtime_error(error);
    };
    // A client that has gone reads no text: the pieces not yet run are dropped.
    options.abandoned = client_gone_check(req);
    const auto began = std::chrono::steady_clock::now();
    std::string text;
    std::string failure;
    int status = 500;
    try {
      text = yul::audio::transcribe(utf8, yul::audio::STTConfig{}, options).text;
    } catch (const yul::audio::TranscriptionAbandoned&) {
      failure = "the client has gone";
      std::fprintf(stderr,
                   "[mlx-tarvo] speech: the client left; its transcription stopped after %.1f s\n",
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    } catch (const yul::audio::AudioInputError& e) {
      status = e.status();
      // The server's temporary file means nothing to the sender.
      failure = status == 400 && std::string(e.what()).starts_with("ffmpeg failed on")
                    ? "the upload is not audio ffmpeg can decode"
                    : e.what();
    } catch (const std::exception& e) {
      failure = e.what();
      // An empty failure text means success below, so an exception without a message must be given
      // one or it would be answered as an empty transcript.
      if (failure.empty()) failure = "transcription failed";
    }
    std::filesystem::remove(path, ignored);
    if (!failure.empty()) {
      // The two error shapes differ: input faults such as 400 or 413 carry an object with message
      // and type, while a 500 carries a plain string.
      if (status != 500) return audio_input_error(res, status, failure);
      res.status = 500;
      res.set_content("{\"error\":" + json_str(failure) + "}", "application/json");
      return;
    }
    res.set_content("{\"text\":" + json_str(text) + "}", "application/json");
  });
}

}  // namespace quon
