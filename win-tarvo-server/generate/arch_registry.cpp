// Storage and behaviour of the architecture registry, capability tables, hooks and probes.
#include "win-tarvo-server/generate/arch_registry.h"

#include <algorithm>
#include <stdexcept>

#include "win-tarvo-server/stream/prepare_weights.h"
#include "win-tarvo-server/stream/stream_window.h"

namespace quon {
namespace {

// Keeps a batched forward and its row-state factory under one name, so registering a pair again
// replaces both and a row cannot come from another registration than the forward that reads it.
struct BatchEntry {
  ArchBatchFn fn;
  ArchRowStateFactory factory;
};

// The table is built inside the function on first use, so a registration running in another file's
// static initialiser finds it constructed whatever the initialisation order between files.
std::unordered_map<std::string, BatchEntry>& batch_table() {
  static std::unordered_map<std::string, BatchEntry> table;
  return table;
}

std::unordered_map<std::string, ArchStreamFn>& stream_table() {
  static std::unordered_map<std::string, ArchStreamFn> table;
  return table;
}

std::unordered_map<std::string, ArchWeightCheckFn>& weight_check_table() {
  static std::unordered_map<std::string, ArchWeightCheckFn> table;
  return table;
}

// One set of hooks for the whole process, not keyed by architecture name: a later registration
// replaces the earlier one, and an empty std::function means that the hook is not set.
struct HookSlots {
  ArchSnapshotSaveFn save;
  ArchSnapshotRestoreFn restore;
  ArchMtpDraftFn mtp_draft;
  ArchHookFn mtp_reset;
  ArchHookFn copy_cache;
  std::optional<mx::array> last_hidden;
};

HookSlots& slots() {
  static HookSlots* s = new HookSlots();  // outlives every array at exit
  return *s;
}

}  // namespace

// Built on the first call, which may come from an ArchRegistrar during static initialisation, and
// never deleted, so the registry stays usable while other statics are destroyed at exit.
ArchRegistry& ArchRegistry::instance() {
  static ArchRegistry* registry = new ArchRegistry();
  return *registry;
}

void ArchRegistry::reg(const std::string& name, ArchForwardFn forward) {
  fns_[name] = std::move(forward);
}

bool ArchRegistry::has(const std::string& name) const { return fns_.count(name) != 0; }

// The returned reference points into the map. Adding other names leaves it valid, since
// unordered_map nodes do not move on a rehash, while registering the same name again changes the
// function behind it.
const ArchForwardFn& ArchRegistry::get(const std::string& name) const {
  auto it = fns_.find(name);
  if (it != fns_.end()) return it->second;
  std::string list;
  // Goes through names() rather than the map, whose iteration order is unspecified, so the message
  // is the same from run to run: with B and A registered it ends in "A, B".
  for (const std::string& n : names()) {
    if (!list.empty()) list += ", ";
    list += n;
  }
  if (list.empty()) list = "(none \u2014 no arch pack registered; check -force_load)";
  throw std::runtime_error("ArchRegistry: unknown arch '" + name + "'; registered archs: " + list);
}

std::vector<std::string> ArchRegistry::names() const {
  std::vector<std::string> out;
  out.reserve(fns_.size());
  for (const auto& [name, fn] : fns_) out.push_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

ArchRegistrar::ArchRegistrar(const std::string& name, ArchForwardFn forward) {
  ArchRegistry::instance().reg(name, std::move(forward));
}

void install_arch_registry_lookup() {
  // Called just for its exception: get() throws with the list of registered names when the
  // architecture is unknown, and the function it finds is dropped.
  set_arch_lookup([](const std::string& arch) { (void)ArchRegistry::instance().get(arch); });
  // A plain yes or no, unlike the look-up above: a missing streamed forward is reported as false
  // and does not throw.
  set_arch_stream_check([](const std::string& arch) { return arch_stream_fn(arch) != nullptr; });
}

void arch_register_batch(const std::string& name, ArchBatchFn fn, ArchRowStateFactory factory) {
  batch_table()[name] = BatchEntry{std::move(fn), std::move(factory)};
}

// Answers by the presence of the entry, so an entry registered with an empty function still gives
// a non-null pointer; the caller would have to test the function itself. find() is used because
// operator[] would insert the name, and arch_supports_batch would then report it.
const ArchBatchFn* arch_batch_fn(const std::string& name) {
  auto& table = batch_table();
  auto it = table.find(name);
  return it == table.end() ? nullptr : &it->second.fn;
}

// Calls the factory anew for each request; whether rows share anything is up to that factory. Null
// means that the name has no batch entry.
std::shared_ptr<ArchRowState> arch_new_row_state(const std::string& name) {
  auto& table = batch_table();
  auto it = table.find(name);
  if (it == table.end()) return nullptr;
  return it->second.factory();  // an empty factory throws std::bad_function_call
}

bool arch_supports_batch(const std::string& name) { return batch_table().count(name) != 0; }

void arch_register_weight_check(const std::string& name, ArchWeightCheckFn fn) {
  weight_check_table()[name] = std::move(fn);
}

void arch_check_weights(const std::string& name, const WeightMap& weights,
                        const ModelConfig& config) {
  auto& table = weight_check_table();
  auto it = table.find(name);
  // Passes quietly both for a name without an entry and for an entry holding an empty function. A
  // failing check reports by throwing, and the exception travels through to the caller.
  if (it != table.end() && it->second) it->second(weights, config);
}

void arch_register_stream(const std::string& name, ArchStreamFn fn) {
  stream_table()[name] = std::move(fn);
}

const ArchStreamFn* arch_stream_fn(const std::string& name) {
  auto& table = stream_table();
  auto it = table.find(name);
  return it == table.end() ? nullptr : &it->second;
}

bool arch_supports_stream(const std::string& name) { return stream_table().count(name) != 0; }

// Both slots are written in one call, so passing two empty functions clears the pair and no save
// function stays beside another family's restore.
void arch_register_snapshot_fns(ArchSnapshotSaveFn save, ArchSnapshotRestoreFn restore) {
  slots().save = std::move(save);
  slots().restore = std::move(restore);
}

// Looks at the save slot alone; arch_restore tests the restore slot for itself.
bool arch_has_snapshot_fns() { return static_cast<bool>(slots().save); }

std::shared_ptr<ArchCacheSnapshot> arch_snapshot() {
  return slots().save ? slots().save() : nullptr;
}

void arch_restore(std::shared_ptr<ArchCacheSnapshot> snapshot) {
  // A null snapshot, which arch_snapshot() returns when no save function is set, is dropped here,
  // so the restore function is not called with null.
  if (slots().restore && snapshot) slots().restore(std::move(snapshot));
}

void arch_register_mtp_draft_fn(ArchMtpDraftFn fn) { slots().mtp_draft = std::move(fn); }
void arch_register_mtp_reset_fn(ArchHookFn fn) { slots().mtp_reset = std::move(fn); }
bool arch_has_mtp_draft() { return static_cast<bool>(slots().mtp_draft); }

std::vector<mx::array> arch_mtp_draft(const mx::array& tokens, const mx::array& hidden,
                                      const WeightMap& weights, const ModelConfig& config) {
  // Throws where the other hooks fall back to doing nothing, because the caller needs the returned
  // logits and there is no neutral value to give. Ask arch_has_mtp_draft() first.
  if (!slots().mtp_draft) throw std::runtime_error("MTP draft function is not registered");
  return slots().mtp_draft(tokens, hidden, weights, config);
}

void arch_reset_mtp_draft() {
  if (slots().mtp_reset) slots().mtp_reset();
}

void arch_register_copy_cache_fn(ArchHookFn fn) { slots().copy_cache = std::move(fn); }

void arch_copy_to_draft() {
  if (slots().copy_cache) slots().copy_cache();
}

void arch_set_last_hidden(const mx::array& h) { slots().last_hidden = h; }
// Hands out the slot itself, not a copy, so a caller can also clear or replace the stored state
// through the reference.
std::optional<mx::array>& arch_last_hidden() { return slots().last_hidden; }

ArchProbeState& arch_probe() {
  static ArchProbeState* probe = new ArchProbeState();
  return *probe;
}

// Called with the state h as it enters the layer. With zero_mask {false, true}, layer 1 returns
// true, while layers 0 and 2 and a negative index return false.
bool arch_probe_enter(int32_t layer, const mx::array& h) {
  ArchProbeState& p = arch_probe();
  if (!p.armed) return false;
  // Recorded before the mask is consulted, so a skipped layer leaves its entry too and the
  // positions in states keep following the order of the calls.
  if (p.record_states) p.states.push_back(h);
  return layer >= 0 && static_cast<size_t>(layer) < p.zero_mask.size() && p.zero_mask[layer];
}

namespace {
// The list is passed by reference to a member of the same probe state, so the three wrappers share
// one test of the flags and an unarmed probe keeps no arrays alive.
void probe_linear(std::vector<mx::array>& list, const mx::array& x) {
  ArchProbeState& p = arch_probe();
  if (p.armed && p.capture_linear) list.push_back(x);
}
}  // namespace

void arch_probe_attn_input(const mx::array& x) { probe_linear(arch_probe().attn_inputs, x); }
void arch_probe_o_input(const mx::array& x) { probe_linear(arch_probe().o_inputs, x); }
void arch_probe_mlp_input(const mx::array& x) { probe_linear(arch_probe().mlp_inputs, x); }

// Adds the state after the last layer, so a forward that entered N layers adds N + 1 states in
// all. An unarmed probe leaves finished untouched, so the flag tells that an armed forward reached
// its end.
void arch_probe_finish(const mx::array& h) {
  ArchProbeState& p = arch_probe();
  if (!p.armed) return;
  if (p.record_states) p.states.push_back(h);
  p.finished = true;
}

}  // namespace quon
