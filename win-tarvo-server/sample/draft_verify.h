// The source-independent acceptance rules of speculative decoding: how many greedy drafts the
// target confirms, and the accept-or-resample rule for sampled drafts.
#pragma once

#include <cstdint>
#include <vector>

namespace quon {

struct GreedyVerifyResult {
  int32_t accepted = 0;
  // The target's token at the first unconfirmed position; the bonus token when all were.
  int32_t next_token = 0;
  bool all_accepted = false;
};

namespace spec {

// `target` holds the target's choice after the current token and after each draft: at least
// drafts.size() + 1 entries.
GreedyVerifyResult verify_greedy(const std::vector<int32_t>& drafts,
                                 const std::vector<int32_t>& target);

// Accepts `drafted` with probability min(1, p/q) (u decides), else draws from the residual with
// u2. q must have at least as many entries as p.
int32_t reject_sample(const std::vector<float>& p, const std::vector<float>& q, int32_t drafted,
                      double u, double u2);
// A draw from max(0, p - q) renormalised; `drafted` itself when that is empty.
int32_t reject_residual(const std::vector<float>& p, const std::vector<float>& q, int32_t drafted,
                        double u);

}  // namespace spec

// The continuation of the earliest earlier occurrence of the history's last n ids: at most
// `max_len` ids, nothing when shorter than `min_len`.
std::vector<int32_t> ngram_draft(const std::vector<int32_t>& history, int32_t n, int32_t max_len,
                                 int32_t min_len);

}  // namespace quon
