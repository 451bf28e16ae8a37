/*
 * Collects bindings from static constructors into one list, then serves a sorted copy built at the
 * first request.
 */
#include "vesk/repl/loop/run/keymap/spec.h"

#include <algorithm>
#include <vector>

namespace vesk::repl::loop::run::keymap::spec {

namespace {

struct Entry {
  KeyBinding binding;
  int order;
};

std::vector<Entry>& entries() {
  // Constructed on first use, so a Registration in another file can run before this file's own
  // statics.
  static std::vector<Entry> e;
  return e;
}

}  // namespace

Registration::Registration(KeyBinding binding, int order) { entries().push_back({binding, order}); }

std::span<const KeyBinding> bindings() {
  // Built once; an entry filed after the first call would not appear here.
  static const std::vector<KeyBinding> sorted = [] {
    std::vector<Entry> e = entries();
    std::stable_sort(e.begin(), e.end(), [](const Entry& a, const Entry& b) {
      return a.binding.priority != b.binding.priority ? a.binding.priority < b.binding.priority
                                                      : a.order < b.order;
    });
    std::vector<KeyBinding> out;
    out.reserve(e.size());
    for (const Entry& x : e) out.push_back(x.binding);
    return out;
  }();
  return sorted;
}

}  // namespace vesk::repl::loop::run::keymap::spec
