/*
 * Turns a tool call from the model into a language server request and the server's answer into
 * JSON text. The four tools resolve file_path with file_arg first and return its error before any
 * server work. Symbols, references and rename then build their LSP parameters and share
 * run_request, which waits for a job on the blocking pool. Diagnostics are not the answer to such
 * a request: that tool waits in await_diagnostics and only then reads the newest set from
 * lsp::registry. The tool objects hold no state of their own.
 */
#include "vesk/tool/lsp/lsp_tools.h"

#include <fmt/format.h>

#include <expected>

#include "vesk/lsp/manager.h"
#include "vesk/lsp/registry.h"
#include "vesk/lsp/uri.h"
#include "vesk/tool/helpers.h"
#include "vesk/tool/registry.h"
#include "vesk/util/path.h"
#include "vesk/util/rt/runtime.h"

namespace vesk::tool {
using nlohmann::json;
namespace fs = std::filesystem;

namespace lsp_common {

std::uint32_t position_arg(const json& args, std::string_view key) {
  return static_cast<std::uint32_t>(helpers::get_u64(args, key).value_or(0));
}

// The replace handler puts U+FFFD in place of bytes that are not UTF-8; the default one would
// throw out of the tool call on such text from a server. Other non-ASCII characters stay as they
// are.
std::string pretty(const json& value) {
  return value.dump(2, ' ', false, json::error_handler_t::replace);
}

}  // namespace lsp_common

namespace {

// Only symbols_schema asks for the description; position_schema leaves it out, and the unit test
// checks both.
json file_schema(bool described) {
  json file = {{"type", "string"}};
  if (described) file["description"] = "Path to the source file.";
  return file;
}

json position_schema(json extra_props = json::object(), std::vector<std::string> extra = {}) {
  json props = {{"file_path", file_schema(false)},
                {"line", {{"type", "integer"}, {"description", "0-based line."}}},
                {"character", {{"type", "integer"}, {"description", "0-based character."}}}};
  // Merged after the three fixed properties, so an extra one of the same name would replace the
  // fixed one. For lsp_rename, new_name joins the properties here and the end of the required list
  // below.
  props.update(extra_props);
  json required = {"file_path", "line", "character"};
  for (auto& r : extra) required.push_back(r);
  return {{"type", "object"}, {"properties", props}, {"required", required}};
}

// The braces around the single required name make it a JSON array, ["file_path"], as JSON Schema
// wants; a bare string would be dumped as a string.
json symbols_schema() {
  return {{"type", "object"},
          {"properties", {{"file_path", file_schema(true)}}},
          {"required", {"file_path"}}};
}

// Runs the request on the blocking pool and answers with its pretty result or its error text.
ToolOutput run_request(std::string_view task, const fs::path& cwd, fs::path file,
                       std::string method, json params) {
  // The job owns copies or moved values of all it uses, so nothing in it refers to this frame. The
  // caller's thread still waits in join, so the tool call returns only once the request is over.
  auto job = rt::spawn_blocking(
      [cwd, file = std::move(file), method = std::move(method), params = std::move(params)] {
        return lsp::lsp_request(cwd, file, method, params);
      });
  auto done = job.join();
  // There are two layers of failure. The outer one means the job itself broke, and only its
  // message names the task; the inner one is the request's own error text, passed on unchanged.
  // Past both, **done is the server's JSON, and a null answer is a success with the text "null".
  if (!done) return ToolOutput::err(fmt::format("{} task failed: {}", task, done.error().message));
  if (!*done) return ToolOutput::err(done->error());
  return ToolOutput::ok(lsp_common::pretty(**done));
}

// The tool's `file_path`, resolved against the working folder, or the argument error's text.
std::expected<fs::path, std::string> file_arg(const json& args, const fs::path& cwd) {
  // Whether the file exists is not checked here.
  auto path = helpers::get_str(args, "file_path");
  if (!path) return std::unexpected(path.error().display());
  return util::expand_path(*path, cwd);
}

// LSP counts lines and characters from 0, as the schema tells the model, so the numbers go through
// without a shift.
json position(const json& args) {
  return {{"character", lsp_common::position_arg(args, "character")},
          {"line", lsp_common::position_arg(args, "line")}};
}

class LspSymbolsTool final : public Tool {
 public:
  std::string_view name() const override { return "lsp_symbols"; }
  std::string_view description() const override {
    return "List symbols (functions, types, etc.) in a source file via LSP.";
  }
  json input_schema() const override { return symbols_schema(); }
  bool is_concurrency_safe() const override { return true; }
  ToolOutput call(json args, const fs::path& cwd, std::stop_token) const override {
    auto file = file_arg(args, cwd);
    if (!file) return ToolOutput::err(file.error());
    json params = {{"textDocument", {{"uri", lsp::file_uri(cwd, *file)}}}};
    return run_request("symbols", cwd, *file, "textDocument/documentSymbol", std::move(params));
  }
};

class LspReferencesTool final : public Tool {
 public:
  std::string_view name() const override { return "lsp_references"; }
  std::string_view description() const override {
    return "Find all references to the symbol at a position via LSP.";
  }
  json input_schema() const override { return position_schema(); }
  bool is_concurrency_safe() const override { return true; }
  ToolOutput call(json args, const fs::path& cwd, std::stop_token) const override {
    auto file = file_arg(args, cwd);
    if (!file) return ToolOutput::err(file.error());
    // With includeDeclaration the answer lists the symbol's declaration as well as its uses.
    json params = {{"context", {{"includeDeclaration", true}}},
                   {"position", position(args)},
                   {"textDocument", {{"uri", lsp::file_uri(cwd, *file)}}}};
    return run_request("references", cwd, *file, "textDocument/references", std::move(params));
  }
};

// Unlike the other three, this tool does not override is_concurrency_safe, so Tool's default
// holds; the unit test expects it to be false.
class LspRenameTool final : public Tool {
 public:
  std::string_view name() const override { return "lsp_rename"; }
  std::string_view description() const override {
    return "Rename a symbol at a position across the workspace via LSP.";
  }
  json input_schema() const override {
    return position_schema(
        {{"new_name", {{"type", "string"}, {"description", "New symbol name."}}}}, {"new_name"});
  }
  // The edits come back to the model; nothing is written here.
  ToolOutput call(json args, const fs::path& cwd, std::stop_token) const override {
    auto file = file_arg(args, cwd);
    if (!file) return ToolOutput::err(file.error());
    // Checked before the request is built, so a call without a new name never reaches a server. If
    // file_path is missing too, that is the error reported.
    auto new_name = helpers::get_str(args, "new_name");
    if (!new_name) return ToolOutput::err(new_name.error().display());
    json params = {{"newName", std::string(*new_name)},
                   {"position", position(args)},
                   {"textDocument", {{"uri", lsp::file_uri(cwd, *file)}}}};
    return run_request("rename", cwd, *file, "textDocument/rename", std::move(params));
  }
};

class LspDiagnosticsTool final : public Tool {
 public:
  std::string_view name() const override { return "lsp_diagnostics"; }
  std::string_view description() const override {
    return "Get LSP diagnostics (errors/warnings) for a source file.";
  }
  json input_schema() const override { return symbols_schema(); }
  bool is_concurrency_safe() const override { return true; }
  ToolOutput call(json args, const fs::path& cwd, std::stop_token) const override {
    auto file = file_arg(args, cwd);
    if (!file) return ToolOutput::err(file.error());
    // The job takes a copy of the path because *file is needed again below for the lookup.
    auto job =
        rt::spawn_blocking([cwd, file = *file] { return lsp::await_diagnostics(cwd, file); });
    auto done = job.join();
    if (!done) {
      return ToolOutput::err(fmt::format("diagnostics task failed: {}", done.error().message));
    }
    // Only the error of the wait is used. The diagnostics themselves come from the registry, so
    // the lookup must stay after the join.
    if (!*done) return ToolOutput::err(done->error());
    // The registry is asked by URI, built by the same file_uri call that the other tools use for
    // their requests.
    std::vector<json> diags = lsp::registry::latest_diagnostics(lsp::file_uri(cwd, *file));
    // An empty set gives this fixed text instead of "[]". It also answers when the server
    // published nothing during the wait, so callers must not parse the content as JSON before
    // ruling it out.
    if (diags.empty()) return ToolOutput::ok("(no diagnostics)");
    return ToolOutput::ok(lsp_common::pretty(json(diags)));
  }
};

// The registrations need only the factories' addresses, which the header declares; the definitions
// follow outside the unnamed namespace. The classes above can be reached from other files only
// through them.
const ToolRegistration kSymbols{{&lsp_symbols::factory}};
const ToolRegistration kReferences{{&lsp_references::factory}};
const ToolRegistration kRename{{&lsp_rename::factory}};
const ToolRegistration kDiagnostics{{&lsp_diagnostics::factory}};

}  // namespace

std::unique_ptr<Tool> lsp_symbols::factory() { return std::make_unique<LspSymbolsTool>(); }
std::unique_ptr<Tool> lsp_references::factory() { return std::make_unique<LspReferencesTool>(); }
std::unique_ptr<Tool> lsp_rename::factory() { return std::make_unique<LspRenameTool>(); }
std::unique_ptr<Tool> lsp_diagnostics::factory() { return std::make_unique<LspDiagnosticsTool>(); }

}  // namespace vesk::tool
