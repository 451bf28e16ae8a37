#include <fmt/format.h>

#include <atomic>
#include <chrono>

#include "vesk/computer/cua.h"

namespace vesk::computer::backend::cua {

namespace {
std::atomic<std::int64_t> g_request_bound_ms{30'000};

std::uint64_t epoch_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}
}  // namespace

std::chrono::milliseconds request_bound() {
  return std::chrono::milliseconds(g_request_bound_ms.load());
}
void set_request_bound(std::chrono::milliseconds bound) { g_request_bound_ms = bound.count(); }

namespace state {

Locked::Locked(Cell* cell, std::unique_lock<std::mutex> lock)
    : cell_(cell), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}

Locked::Locked(Locked&& o) noexcept
    : cell_(o.cell_), lock_(std::move(o.lock_)), exceptions_(o.exceptions_) {
  o.cell_ = nullptr;
}

Locked::~Locked() {
  if (cell_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_)
    cell_->poisoned_ = true;
}

CuaState& Locked::operator*() const { return cell_->state_; }
CuaState* Locked::operator->() const { return &cell_->state_; }

Cell::Cell() { state_.session = fmt::format("vesk-{:x}", epoch_ms()); }

Res<Locked> Cell::lock() {
  std::unique_lock lock(mu_);
  if (poisoned_) return std::unexpected(std::string(kPoisoned));
  return Locked(this, std::move(lock));
}

Cell& cell() {
  static Cell c;
  return c;
}

void reset_for_tests() {
  Cell& c = cell();
  // Past the poison on purpose: a test that poisoned the state puts it right again.
  std::lock_guard lock(c.mu_);
  c.poisoned_ = false;
  CuaState& st = c.state_;
  st.client.reset();
  st.active_pid.reset();
  st.active_window_id.reset();
  st.token_tools.clear();
  st.element_tokens.clear();
}

void record_capabilities(CuaState& st, const Json& reply) {
  st.token_tools.clear();
  if (!reply.is_object()) return;
  const auto tools = reply.find("tools");
  if (tools == reply.end() || !tools->is_array()) return;
  for (const Json& t : *tools) {
    if (!t.is_object()) continue;
    std::string name;
    if (auto n = t.find("name"); n != t.end() && n->is_string()) name = n->get<std::string>();
    std::string schema;
    if (auto s = t.find("inputSchema"); s != t.end()) schema = s->dump();
    if (schema.find("element_token") != std::string::npos) st.token_tools.insert(name);
  }
}

}  // namespace state

}  // namespace vesk::computer::backend::cua
