// The dispatcher over a scripted model, with standard output captured: the fixture of the
// command tests.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "testkit/temp_home.h"
#include "vesk/engine/scripted_provider.h"
#include "vesk/repl/commands/commands.h"

namespace vesk::repl::commands::cmdtest {
namespace fs = std::filesystem;
using provider::ApiMessage;
using provider::ContentBlock;

// Tests derive from Dispatch and pass command lines to run, which sends them through handle_cmd
// with the fixture's own engine, session, config and registries. Model replies come from script_,
// which the test shares with the provider inside the engine; requests and sent read back from it
// what the model was asked. What a command prints to the standard streams lands in out_ and err_
// instead of the terminal.
inline void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string last_user_text(const std::vector<ApiMessage>& msgs) {
  // Walks back past user messages without text, such as those holding only tool results, to the
  // latest one that has some.
  for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
    if (it->role != "user") continue;
    for (const auto& b : it->content)
      if (const auto* t = b.get_if<ContentBlock::Text>()) return t->text;
  }
  return {};
}

class Dispatch : public ::testing::Test {
 protected:
  // home_ and script_ are used here to build session_ and engine_. Members are built in
  // declaration order, so both must stay declared above them.
  Dispatch()
      : engine_(std::make_unique<engine::testing::ScriptedProvider>(script_),
                tool::Registry(std::vector<std::unique_ptr<tool::Tool>>{}),
                permissions::PermissionRules{}, "/", config::IdentityConfig{}),
        session_("s-1", home_.path() / "proj") {
    fs::create_directories(home_.path() / "proj");
    config_.workdir = home_.path() / "proj";
    old_out_ = std::cout.rdbuf(out_.rdbuf());
    old_err_ = std::cerr.rdbuf(err_.rdbuf());
  }
  ~Dispatch() override {
    // The old buffers go back before the members are destroyed, or std::cout and std::cerr would
    // point into dead streams.
    std::cout.rdbuf(old_out_);
    std::cerr.rdbuf(old_err_);
  }
  Result<bool> run(std::string_view line) {
    // Emptied for each command, so out() holds the output of the latest one alone.
    out_.str("");
    err_.str("");
    return handle_cmd(line, engine_, session_, config_, skills_, commands_, keys_);
  }
  // The quit flag, none for an error.
  std::optional<bool> flag(std::string_view line) {
    auto r = run(line);
    return r ? std::optional<bool>(*r) : std::nullopt;
  }
  std::string out() const { return out_.str(); }
  std::size_t requests() {
    std::lock_guard lock(script_->mutex);
    return script_->seen.size();
  }
  std::string sent() {
    std::lock_guard lock(script_->mutex);
    return script_->seen.empty() ? "" : last_user_text(script_->seen.back().messages);
  }

  testkit::TempHome home_;
  std::shared_ptr<engine::testing::ScriptedProvider::Shared> script_ =
      std::make_shared<engine::testing::ScriptedProvider::Shared>();
  engine::Engine engine_;
  session::Session session_;
  config::LoadedConfig config_;
  skills::SkillRegistry skills_;
  CommandRegistry commands_;
  std::ostringstream out_, err_;
  std::streambuf* old_out_ = nullptr;
  std::streambuf* old_err_ = nullptr;
  KeyReceiver* keys_ = nullptr;  // set to answer questions as the full-screen session does
};

}  // namespace vesk::repl::commands::cmdtest
