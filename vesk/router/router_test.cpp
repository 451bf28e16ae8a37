// The router's pool without the network: eligibility, scores, picks, admission with fairness
// ranks and backpressure, cancel, expiry, where a job runs and the status text.
#include "vesk/router/router.h"

#include <gtest/gtest.h>

#include <sstream>

namespace vesk::router {
namespace {
using namespace std::chrono_literals;

// Port 1 is only a placeholder, as no test here probes this URL.
Declared decl(const std::string& id, const std::string& provider = "lmstudio") {
  return Declared{id, "http://127.0.0.1:1/v1", "metal", provider, false, 0.0F, {"worker"}};
}
// Latency, memory, cost and context stay 0, so between idle nodes built here only the decode rate
// changes the score.
Caps caps(std::uint32_t slots, float decode = 0.0F, std::vector<std::string> models = {"m1"}) {
  Caps c;
  c.roles = {"worker"};
  c.models = std::move(models);
  c.slots = slots;
  c.lanes = slots;
  c.decode_tps = decode;
  c.reachable = true;
  return c;
}
// Lists the jobs in queue order, running ones first. An unknown node makes at() throw.
std::vector<std::string> jobs(const VeskRouter& r, const std::string& node) {
  std::vector<std::string> out;
  for (const auto& e : r.nodes().at(node).queue) out.push_back(e.job);
  return out;
}
std::vector<std::uint32_t> ranks(const VeskRouter& r, const std::string& node) {
  std::vector<std::uint32_t> out;
  for (const auto& e : r.nodes().at(node).queue) out.push_back(e.rank);
  return out;
}

TEST(RouterPick, EmptyPoolAndGates) {
  VeskRouter r;
  auto none = r.pick(Need{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), kNoEligible);

  struct Case {
    const char* name;
    Caps c;
    Need need;
    bool want;
  };
  // The plain caps(1) with a default need passes all gates. The variants below each spoil one
  // thing, so a wrong result points to a single gate.
  Caps unreachable = caps(1);
  unreachable.reachable = false;
  Caps planner = caps(1);
  planner.roles = {"planner"};
  Caps small_ctx = caps(1);
  small_ctx.ctx_len = 100;
  // No change to the caps is needed here, because the helper leaves tool_calls false.
  Need tools;
  tools.requires_tools = true;
  Need big;
  big.min_ctx = 200;
  const Case cases[] = {
      {"reachable worker", caps(1), Need{}, true},  {"probe failed", unreachable, Need{}, false},
      {"other role", planner, Need{}, false},       {"needs tools", caps(1), tools, false},
      {"context too small", small_ctx, big, false}, {"unknown context", caps(1), big, true},
  };
  for (const auto& c : cases) {
    Node n{decl("n"), c.c, {}};
    EXPECT_EQ(registry::gates::eligible::eligible(c.need, n), c.want) << c.name;
  }
}

TEST(RouterScore, Terms) {
  Need need;
  Caps c;
  EXPECT_FLOAT_EQ(DefaultPolicy::score(need, c, 0), 0.4F);  // 0.4 / (0 + 1)
  c.decode_tps = 500;
  EXPECT_FLOAT_EQ(DefaultPolicy::score(need, c, 0), 2.4F);  // capped at 2
  // A single byte earns the 0.8 bonus, since the default min_ctx is 0 and the comparison is
  // strict.
  c.free_mem_bytes = 1;
  c.latency_ms = 3;
  c.cost_per_mtok = 1.0F;
  // The 0.1 is 0.4 / (3 + 1) from the latency, and the last 1.0 is two waiting jobs at 0.5.
  EXPECT_FLOAT_EQ(DefaultPolicy::score(need, c, 2), 2.0F + 0.8F + 0.1F - 0.3F - 1.0F);
  need.latency_sensitive = true;
  // Latency sensitivity doubles the weight, so the term becomes 0.8 / 4 = 0.2.
  EXPECT_FLOAT_EQ(DefaultPolicy::score(need, c, 0), 2.0F + 0.8F + 0.2F - 0.3F);
}

TEST(RouterPick, BestScoreAndPlacement) {
  VeskRouter r;
  // This node scores 0.1 + 0.4 = 0.5, against 1.5 + 0.4 = 1.9 for the fast one.
  r.register_node(decl("slow", "lmstudio"), caps(1, 10));
  r.register_node(decl("fast", "ollama"), caps(4, 150, {"qwen", "other"}));
  auto p = r.pick(Need{});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->node_id, "fast");
  EXPECT_EQ(p->provider, "ollama");
  EXPECT_EQ(p->model, "qwen");
  EXPECT_EQ(p->tier, Tier::Throughput);
  // The speed is unchanged, so the node still wins. What changes is the placement: no model to
  // name, and one slot instead of four.
  r.register_node(decl("fast", "ollama"), caps(1, 150, {}));  // re-registered: replaced
  p = r.pick(Need{});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->model, "");
  EXPECT_EQ(p->tier, Tier::Illusion);
}

TEST(RouterAdmit, FairnessRanksWithOneSlot) {
  VeskRouter r;
  // Zero reported slots still run one job, so a1 runs and the rest wait.
  r.register_node(decl("n"), caps(0));
  for (const char* j : {"a1", "a2", "a3", "b1"}) {
    EXPECT_FALSE(r.admit(j, std::string(1, j[0]), "n", std::nullopt));
  }
  // The running a1 is not counted, so a2 gets rank 0. Then a3 finds a2 waiting under the same key
  // and gets rank 1. The later b1 has rank 0 and is placed before a3.
  EXPECT_EQ(jobs(r, "n"), (std::vector<std::string>{"a1", "a2", "b1", "a3"}));
  EXPECT_EQ(ranks(r, "n"), (std::vector<std::uint32_t>{0, 0, 0, 1}));
}

TEST(RouterAdmit, BackpressureLimits) {
  struct Case {
    std::uint32_t slots;
    int accepted;
    std::uint32_t limit;
  };
  // The accepted number is the effective slots plus four times as many waiting: 1 + 4 = 5 for no
  // reported slots, 2 + 8 = 10 for two.
  for (const Case c : {Case{0, 5, 4}, Case{2, 10, 8}}) {
    VeskRouter r;
    r.register_node(decl("n"), caps(c.slots));
    for (int i = 0; i < c.accepted; ++i) {
      // Separate keys keep the ranks at 0, so fairness plays no part in this count.
      EXPECT_FALSE(r.admit("j" + std::to_string(i), "k" + std::to_string(i), "n", std::nullopt));
    }
    auto refused = r.admit("late", "late", "n", std::nullopt);
    ASSERT_TRUE(refused) << c.slots;
    EXPECT_EQ(refused->depth, c.limit);
    EXPECT_EQ(refused->limit, c.limit);
    EXPECT_EQ(refused->display(), "router: n is saturated \u2014 " + std::to_string(c.limit) +
                                      " waiting, limit " + std::to_string(c.limit) +
                                      " (backpressure: not admitted)");
    EXPECT_EQ(r.admission_limit("n"), c.limit);
  }
  VeskRouter r;
  EXPECT_FALSE(r.admit("x", "x", "nowhere", std::nullopt));  // unknown node: nothing recorded
  EXPECT_FALSE(r.admission_limit("nowhere"));
}

TEST(RouterQueue, CancelStateSweepAndTrackEnd) {
  VeskRouter r;
  r.register_node(decl("n"), caps(2));
  // With two slots the r jobs run and the w jobs wait, at depths 1 and 2.
  for (const char* j : {"r1", "r2", "w1", "w2"}) r.admit(j, j, "n", std::nullopt);
  EXPECT_EQ(r.state("r2")->display(), "running on n (Throughput)");
  EXPECT_EQ(r.state("w2")->display(), "queued (depth 2) \u2014 waiting, not parallel");
  EXPECT_FALSE(r.state("ghost"));
  EXPECT_FALSE(r.cancel("r1"));  // running jobs are not cancelled
  EXPECT_TRUE(r.cancel("w1"));
  EXPECT_EQ(jobs(r, "n"), (std::vector<std::string>{"r1", "r2", "w2"}));

  // The sweep takes the time as an argument, so the test passes a moment one second ahead instead
  // of sleeping. By then the 1 ms deadline has passed and the one-hour deadline has not. The
  // waiting w2 has no deadline and stays.
  r.admit("t1", "t", "n", 1ms);
  r.admit("t2", "u", "n", 1h);
  const auto later = std::chrono::steady_clock::now() + 1s;
  EXPECT_EQ(r.sweep_expired(later), (std::vector<std::string>{"t1"}));
  r.track_end("r1");  // the first waiting job moves up and runs
  EXPECT_EQ(r.state("w2")->display(), "running on n (Throughput)");
  EXPECT_EQ(RunState{RunState::Interleaved{}}.display(),
            "interleaved \u2014 streaming pane, zero speedup");
}

TEST(RouterStatus, Text) {
  VeskRouter r;
  // Registered in reverse order, so the expected text also shows that the rows are sorted by id.
  r.register_node(decl("b"), caps(4));
  r.register_node(decl("a"), caps(1));
  for (const char* j : {"x", "y", "z"}) r.admit(j, j, "a", std::nullopt);
  const auto st = r.status();
  // The 3 queued include the running job. The 4 free slots all belong to b, as a has its only slot
  // in use.
  EXPECT_EQ(st.display(),
            "pool: 1 active, 2 waiting, 3 queued, 4 slots free\n"
            "  a: 1 active / 2 waiting (Illusion) \u2014 0 slots\n"
            "  b: 0 active / 0 waiting (idle) \u2014 4 slots\n");
}

TEST(RouterSplice, NonAutoJobsNeverTouchTheRouter) {
  std::ostringstream err;
  std::string provider = "openai";
  std::string model;
  auto key = splice::route_job(provider, model, "x#0", err);
  ASSERT_TRUE(key);
  EXPECT_FALSE(*key);
  EXPECT_EQ(err.str(), "");
  // This looks at the process-wide router, so it holds only if no earlier test in the same process
  // has loaded it.
  EXPECT_FALSE(global().router.loaded());
}

TEST(RouterLoad, ProbeFailuresUnknownAdaptersAndOnlineOnly) {
  VeskRouter r;
  // The source replaces the endpoint directory, so the result does not depend on the machine's own
  // descriptors.
  r.descriptor_source = [](std::ostream&) {
    Declared bad_adapter = decl("x");
    // No adapter has this name, so the descriptor is reported and skipped before any probe.
    bad_adapter.adapter = "cuda";
    Declared down = decl("down");
    // Nothing can listen on port 0, so the probe fails without a server being set up.
    down.url = "http://127.0.0.1:0/v1";
    Declared online = down;
    online.id = "gone";
    online.online_only = true;
    return std::vector<Declared>{bad_adapter, down, online};
  };
  std::ostringstream err;
  r.ensure_loaded(err);
  EXPECT_TRUE(r.loaded());
  const std::string text = err.str();
  EXPECT_NE(text.find("router: no adapter 'cuda' for x\n"), std::string::npos) << text;
  // The text joins the router's own prefix with the adapter's error, so this also needs the metal
  // adapter to be registered in the test binary.
  EXPECT_NE(text.find("router: probe down failed: router/metal: http://127.0.0.1:0/v1/models: "),
            std::string::npos)
      << text;
  EXPECT_EQ(r.nodes().size(), 1u);  // the down node with empty caps; online-only left out
  EXPECT_FALSE(r.nodes().at("down").caps.reachable);
  // The one node left is unreachable, so a loaded pool can still have nothing to offer.
  EXPECT_FALSE(r.pick(Need{}));
}

}  // namespace
}  // namespace vesk::router
