// The batch scan's pure pieces: target splitting, task building, the result
// reduction (betterResult, RowKeeper, sortResults) and the worker pool.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifdef __linux__
#include <pthread.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "scanner/internal/pool.h"
#include "scanner/internal/row_keeper.h"
#include "scanner/internal/task_source.h"
#include "scanner/target_list.h"
#include "test_config.h"

namespace virelle::scanner {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using namespace std::chrono_literals;

// A row whose handshake took `latencyMs` whole milliseconds; 0 means none
// completed.
Result row(std::string target, bool feasible, int64_t latencyMs, std::string reason = "") {
  Result r;
  r.Target = std::move(target);
  r.Feasible = feasible;
  r.LatencyMs = latencyMs;
  if (latencyMs > 0) r.Latency = std::chrono::milliseconds(latencyMs);
  r.Reason = std::move(reason);
  return r;
}

// A row whose handshake completed in `latency`, printed truncated as probes
// print it (under a millisecond reads 0).
Result timedRow(std::string target, bool feasible, platform::Duration latency, std::string reason = "") {
  Result r = row(std::move(target), feasible, 0, std::move(reason));
  r.Latency = latency;
  r.LatencyMs = std::chrono::duration_cast<std::chrono::milliseconds>(latency).count();
  return r;
}

// Returns one row per distinct target, skipping empty slots: what a
// RowKeeper keeps of results taken in slot order. A target's first result
// fixes its place; a later one replaces it when betterResult holds.
std::vector<Result> dedup(const std::vector<std::optional<Result>>& slots) {
  RowKeeper keeper;
  uint64_t seq = 0;
  for (const std::optional<Result>& slot : slots) {
    if (slot) keeper.Add(seq, *slot);
    ++seq;
  }
  return std::move(keeper).Take();
}

// Calls work(0) ... work(count - 1) on the pool, the workers taking the
// indexes in ascending order from one shared counter.
void runIndexes(size_t count, int64_t concurrency, const std::function<void(size_t)>& work) {
  std::atomic<size_t> next{0};
  auto take = [&]() -> std::optional<size_t> {
    const size_t index = next.fetch_add(1);
    if (index >= count) return std::nullopt;
    return index;
  };
  runPool(count, concurrency, take, work);
}

// ---- target splitting ----

TEST(SplitTargetList, SplitsTrimsAndDropsEmpties) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"a.test", {"a.test"}},
      {" a.test , b.test:8443 ,,c.test,", {"a.test", "b.test:8443", "c.test"}},
      {"1.2.3.0/24,[::1]:443", {"1.2.3.0/24", "[::1]:443"}},
      {"\u00a0a.test\u3000,\tb.test\n", {"a.test", "b.test"}},
      {"a.test,a.test", {"a.test", "a.test"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SplitTargetList(c.text), c.want);
  }
}

TEST(SplitTargetList, BlankPiecesLeaveNothing) {
  for (const char* text : {"", " ", ",", " , ,\t,", "\u2003"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(SplitTargetList(text).empty());
  }
}

TEST(JoinTargetList, SplittingGivesTheEntriesBack) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"a.test"},
      {"a.test", "b.test:8443", "1.2.3.0/24", "[::1]:443"},
      {"a.test", "a.test"},
  };
  for (const std::vector<std::string>& entries : cases) {
    std::string text = JoinTargetList(entries);
    SCOPED_TRACE(text);
    EXPECT_EQ(text.empty(), entries.empty());
    EXPECT_EQ(SplitTargetList(text), entries);
  }
  // An entry of a target file may hold commas of its own; they pass through.
  EXPECT_EQ(JoinTargetList({"a.test, b.test", "c.test"}), "a.test, b.test,c.test");
}

TEST(DefaultCandidates, TenDistinctNamesOnPort443) {
  const std::vector<std::string> names = defaultCandidates();
  ASSERT_EQ(names.size(), 10u);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 10u);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    ASSERT_GT(name.size(), 4u);
    EXPECT_EQ(name.substr(name.size() - 4), ":443");
    EXPECT_EQ(name.find_first_of("/[], "), std::string::npos);
  }
  // Callers get a copy: changing it does not change the next one.
  std::vector<std::string> copy = defaultCandidates();
  copy[0] = "changed.test:443";
  EXPECT_EQ(defaultCandidates(), names);
}

// ---- task building ----

// Every task a source makes, in order, and its rejected targets.
struct TaskPlan {
  std::vector<probeTask> tasks;
  std::vector<Result> rejected;
};

TaskPlan buildTasks(std::string_view text, const Config& cfg) {
  TaskSource source(text, cfg);
  TaskPlan plan;
  while (std::optional<NumberedTask> task = source.Next()) plan.tasks.push_back(std::move(task->task));
  EXPECT_EQ(static_cast<int64_t>(plan.tasks.size()), source.Total());
  EXPECT_FALSE(source.Next().has_value());
  plan.rejected = source.Rejected();
  return plan;
}

Config limits(int64_t maxIPs, int64_t maxTotal) {
  Config cfg = TestConfig(4);
  cfg.ScanTimeout = std::chrono::seconds(10);
  cfg.DiscoverTimeout = std::chrono::seconds(4);
  cfg.DiscoverMaxIPs = maxIPs;
  cfg.ScanMaxTotal = maxTotal;
  return cfg;
}

// "host port sni timeout bulk", e.g. "a.test 443 a.test 10s named".
std::string describe(const probeTask& t) {
  return t.dialHost + " " + std::to_string(t.port) + " " + (t.sni.empty() ? "-" : t.sni) + " " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(t.timeout).count()) + "s " +
         (t.bulk ? "bulk" : "single");
}

std::vector<std::string> describe(const std::vector<probeTask>& tasks) {
  std::vector<std::string> out;
  for (const probeTask& t : tasks) out.push_back(describe(t));
  return out;
}

// "target => reason" for each rejected target.
std::vector<std::string> describe(const std::vector<Result>& rejected) {
  std::vector<std::string> out;
  for (const Result& r : rejected) out.push_back(r.Target + " => " + r.Reason);
  return out;
}

TEST(BuildTasks, Table) {
  struct Case {
    const char* name;
    std::string text;
    int64_t maxIPs;
    int64_t maxTotal;
    std::vector<std::string> tasks;
    std::vector<std::string> rejected;
  };
  const std::string tooBroad18 =
      "CIDR /18 is too broad: minimum allowed prefix is /19 (e.g. x.x.x.x/19 covers 8192 IPs)";
  const Case cases[] = {
      {"a name gets itself as SNI and the scan timeout", "a.test", 256, 512,
       {"a.test 443 a.test 10s single"}, {}},
      {"ports, literals and brackets",
       " a.test:8443 ,192.0.2.7, [2001:db8::1]:444 ,2001:db8::2", 256, 512,
       {"a.test 8443 a.test 10s single", "192.0.2.7 443 - 4s single", "2001:db8::1 444 - 4s single",
        "2001:db8::2 443 - 4s single"},
       {}},
      {"the same target twice gives two tasks", "a.test,a.test", 256, 512,
       {"a.test 443 a.test 10s single", "a.test 443 a.test 10s single"}, {}},
      {"a small range, network and broadcast included", "192.0.2.9/30", 256, 512,
       {"192.0.2.8 443 - 4s bulk", "192.0.2.9 443 - 4s bulk", "192.0.2.10 443 - 4s bulk",
        "192.0.2.11 443 - 4s bulk"},
       {}},
      {"rejected targets keep target order and take no task",
       "a.test:0, 192.0.2.0/18, b.test, 192.0.2/24, c.test:, https://d.test/", 256, 512,
       {"b.test 443 b.test 10s single"},
       {"a.test:0 => invalid target port", "192.0.2.0/18 => " + tooBroad18,
        "192.0.2/24 => invalid CIDR address: 192.0.2/24", "c.test: => invalid target port",
        "https://d.test/ => invalid target \"https://d.test/\": give the host name (d.test), not a URL"}},
      {"the limit stops the walk before the next target", "a.test:0, a.test, b.test, c.test:0", 256, 1,
       {"a.test 443 a.test 10s single"}, {"a.test:0 => invalid target port"}},
      {"nothing after the limit is examined, invalid or not", "a.test, b.test:0", 256, 1,
       {"a.test 443 a.test 10s single"}, {}},
      {"the per-range limit", "192.0.2.0/24, a.test", 3, 512,
       {"192.0.2.0 443 - 4s bulk", "192.0.2.1 443 - 4s bulk", "192.0.2.2 443 - 4s bulk",
        "a.test 443 a.test 10s single"},
       {}},
      {"the total limit cuts part-way through the second range",
       "192.0.2.0/30, 198.51.100.0/30, a.test", 256, 6,
       {"192.0.2.0 443 - 4s bulk", "192.0.2.1 443 - 4s bulk", "192.0.2.2 443 - 4s bulk",
        "192.0.2.3 443 - 4s bulk", "198.51.100.0 443 - 4s bulk", "198.51.100.1 443 - 4s bulk"},
       {}},
      {"an unlimited IPv6 range stops at the total", "2001:db8::/19", 0, 3,
       {"2001:: 443 - 4s bulk", "2001::1 443 - 4s bulk", "2001::2 443 - 4s bulk"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TaskPlan plan = buildTasks(c.text, limits(c.maxIPs, c.maxTotal));
    EXPECT_EQ(describe(plan.tasks), c.tasks);
    EXPECT_EQ(describe(plan.rejected), c.rejected);
  }
}

TEST(BuildTasks, RejectedTargetsCarryOnlyTargetAndReason) {
  const TaskPlan plan = buildTasks("bad_name.test", limits(256, 512));
  ASSERT_EQ(plan.rejected.size(), 1u);
  Result want;
  want.Target = "bad_name.test";
  want.Reason = plan.rejected[0].Reason;
  EXPECT_EQ(plan.rejected[0], want);
  EXPECT_EQ(want.Reason.rfind("invalid target host: ", 0), 0u) << want.Reason;
  EXPECT_FALSE(plan.rejected[0].ServerNames.has_value());
}

TEST(BuildTasks, WholeRangesUpToTheLimits) {
  struct Case {
    const char* range;
    int64_t maxIPs;
    int64_t maxTotal;
    size_t count;
    const char* first;
    const char* last;
  };
  const Case cases[] = {
      {"192.0.2.77/24", 256, 512, 256, "192.0.2.0", "192.0.2.255"},
      {"192.0.2.77/24", 0, 512, 256, "192.0.2.0", "192.0.2.255"},
      {"192.0.2.77/24", 10, 512, 10, "192.0.2.0", "192.0.2.9"},
      {"10.1.0.0/19", 0, 100000, 8192, "10.1.0.0", "10.1.31.255"},
      {"10.1.0.0/19", 256, 100000, 256, "10.1.0.0", "10.1.0.255"},
      {"2001:db8::/19", 0, 5000, 5000, "2001::", "2001::1387"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.range) + " max-addrs " + std::to_string(c.maxIPs));
    const TaskPlan plan = buildTasks(c.range, limits(c.maxIPs, c.maxTotal));
    ASSERT_EQ(plan.tasks.size(), c.count);
    EXPECT_EQ(plan.tasks.front().dialHost, c.first);
    EXPECT_EQ(plan.tasks.back().dialHost, c.last);
    EXPECT_TRUE(plan.rejected.empty());
  }
}

TEST(BuildTasks, NoTargetsMeansTheDefaultCandidatesByName) {
  for (const char* text : {"", " , ", "\t,,\u2003"}) {
    SCOPED_TRACE(text);
    const TaskPlan plan = buildTasks(text, limits(256, 512));
    ASSERT_EQ(plan.tasks.size(), 10u);
    EXPECT_TRUE(plan.rejected.empty());
    const std::vector<std::string> names = defaultCandidates();
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string host = names[i].substr(0, names[i].size() - 4);
      EXPECT_EQ(describe(plan.tasks[i]), host + " 443 " + host + " 10s single");
    }
  }
}

// "ranges cut: N first (size) | total cut: range taken/available | not probed: N first".
std::string describe(const ScanCuts& c) {
  return "ranges cut: " + std::to_string(c.RangesCut) + " " + c.FirstRangeCut + " (" + c.FirstRangeSize +
         ") | total cut: " + c.RangeCutByTotal + " " + std::to_string(c.RangeTaken) + "/" +
         c.RangeAvailable + " | not probed: " + std::to_string(c.TargetsNotProbed) + " " +
         c.FirstNotProbed;
}

TEST(TaskSource, CutsByTheLimits) {
  struct Case {
    const char* name;
    std::string text;
    int64_t maxIPs;
    int64_t maxTotal;
    int64_t total;
    std::string cuts;
  };
  const Case cases[] = {
      {"nothing cut", "192.0.2.0/24, a.test", 256, 512, 257,
       "ranges cut: 0  () | total cut:  0/ | not probed: 0 "},
      {"a range larger than the per-range limit", "198.18.0.0/23", 256, 512, 256,
       "ranges cut: 1 198.18.0.0/23 (512) | total cut:  0/ | not probed: 0 "},
      {"several ranges cut, the first named", "a.test, 198.18.0.0/23, 198.18.4.0/22", 256, 5000, 513,
       "ranges cut: 2 198.18.0.0/23 (512) | total cut:  0/ | not probed: 0 "},
      {"no per-range limit cuts nothing", "198.18.0.0/23", 0, 512, 512,
       "ranges cut: 0  () | total cut:  0/ | not probed: 0 "},
      {"a range that fits the total exactly leaves the rest unexamined",
       "192.0.2.0/24, good.test, bad_name.test, 198.18.0.0/24", 256, 256, 256,
       "ranges cut: 0  () | total cut:  0/ | not probed: 3 good.test"},
      {"the total cuts a range part-way", "a.test, 192.0.2.0/24, b.test", 256, 101, 101,
       "ranges cut: 0  () | total cut: 192.0.2.0/24 100/256 | not probed: 1 b.test"},
      {"both limits on one range", "198.18.0.0/23", 256, 100, 100,
       "ranges cut: 1 198.18.0.0/23 (512) | total cut: 198.18.0.0/23 100/256 | not probed: 0 "},
      {"an IPv6 range too large for 64 bits", "2001:db8::/19", 256, 512, 256,
       "ranges cut: 1 2001:db8::/19 (2^109) | total cut:  0/ | not probed: 0 "},
      {"an unlimited IPv6 range under the total", "2001:db8::/19", 0, 1000000, 1000000,
       "ranges cut: 0  () | total cut: 2001:db8::/19 1000000/2^109 | not probed: 0 "},
      {"rejected targets count for nothing", "bad_name.test, 192.0.2.0/18, a.test", 256, 1, 1,
       "ranges cut: 0  () | total cut:  0/ | not probed: 0 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskSource source(c.text, limits(c.maxIPs, c.maxTotal));
    EXPECT_EQ(source.Total(), c.total);
    EXPECT_EQ(describe(source.Cuts()), c.cuts);
  }
}

// Every task a source makes, in the order it makes them, as "seq task".
std::vector<std::string> numbered(TaskSource source) {
  std::vector<std::string> out;
  while (std::optional<NumberedTask> task = source.Next()) {
    out.push_back(std::to_string(task->seq) + " " + describe(task->task));
  }
  return out;
}

// Shuffled, a source makes the same tasks with the same numbers: named
// targets in their places, the range addresses of all ranges mixed together
// out of address order.
TEST(TaskSource, ShuffledRangesGiveTheSameTasksAndNumbers) {
  const std::string text = "a.test, 192.0.2.0/26, 198.51.100.7, 2001:db8::/120, b.test";
  Config cfg = limits(40, 1000);
  const std::vector<std::string> plain = numbered(TaskSource(text, cfg));
  ASSERT_EQ(plain.size(), 83u);
  for (size_t i = 0; i < plain.size(); ++i) ASSERT_TRUE(plain[i].starts_with(std::to_string(i) + " ")) << plain[i];
  cfg.ShuffleRanges = true;
  const std::vector<std::string> shuffled = numbered(TaskSource(text, cfg));
  EXPECT_THAT(shuffled, ::testing::UnorderedElementsAreArray(plain));
  EXPECT_NE(shuffled, plain);
  for (size_t named : {0, 41, 82}) EXPECT_EQ(shuffled[named], plain[named]);
  // Both ranges' addresses are spread over the places of either.
  size_t firstHalfV6 = 0;
  for (size_t i = 1; i < 41; ++i) firstHalfV6 += shuffled[i].find(':') != std::string::npos;
  EXPECT_GT(firstHalfV6, 5u);
}

// Range addresses in the exclusions are left out up front and counted; a
// named target is kept whatever its address, for the dialer to refuse.
TEST(TaskSource, ExcludedRangeAddressesAreLeftOutBeforeAnyWork) {
  auto excluded = std::make_shared<netsafe::AddressSet>();
  for (const char* entry : {"192.0.2.0/30", "192.0.2.10", "192.0.2.200", "198.51.100.7"}) {
    ASSERT_TRUE(excluded->Add(entry).ok());
  }
  excluded->Seal();
  Config cfg = limits(16, 512);
  cfg.Excluded = excluded;
  for (bool shuffle : {false, true}) {
    SCOPED_TRACE(shuffle);
    cfg.ShuffleRanges = shuffle;
    TaskSource source("192.0.2.0/24, 198.51.100.7", cfg);
    EXPECT_EQ(source.Total(), 12);  // 16 - 5 + 1; 192.0.2.200 lies beyond the 16 taken
    EXPECT_EQ(source.Cuts().AddressesExcluded, 5);
    EXPECT_EQ(source.SeqEnd(), 17u);
    std::vector<std::string> want;
    for (int i : {4, 5, 6, 7, 8, 9, 11, 12, 13, 14, 15}) {
      want.push_back(std::to_string(i) + " 192.0.2." + std::to_string(i) + " 443 - 4s bulk");
    }
    want.push_back("16 198.51.100.7 443 - 4s single");
    EXPECT_THAT(numbered(std::move(source)), ::testing::UnorderedElementsAreArray(want));
  }
}

// A source of billions of tasks costs no more than one of a few: tasks are
// made only as they are taken.
TEST(TaskSource, HugeRangesAreWalkedOnlyAsTasksAreTaken) {
  TaskSource source("2001:db8::/19, a.test", limits(0, INT64_MAX));
  EXPECT_EQ(source.Total(), INT64_MAX);
  EXPECT_EQ(source.Cuts().TargetsNotProbed, 1);
  EXPECT_EQ(source.Cuts().FirstNotProbed, "a.test");
  for (const char* want : {"2001::", "2001::1", "2001::2"}) {
    std::optional<NumberedTask> task = source.Next();
    ASSERT_TRUE(task.has_value());
    EXPECT_EQ(describe(task->task), std::string(want) + " 443 - 4s bulk");
  }
}

// ---- result reduction ----

TEST(BetterResult, Table) {
  struct Case {
    const char* name;
    Result candidate;
    Result kept;
    bool want;
  };
  const Case cases[] = {
      {"feasible beats infeasible", row("t", true, 90), row("t", false, 10), true},
      {"infeasible never beats feasible", row("t", false, 10), row("t", true, 90), false},
      {"feasible beats infeasible without latency", row("t", true, 5), row("t", false, 0), true},
      {"faster feasible wins", row("t", true, 10), row("t", true, 20), true},
      {"slower feasible loses", row("t", true, 20), row("t", true, 10), false},
      {"equal latency keeps the earlier", row("t", true, 10), row("t", true, 10), false},
      {"completed beats uncompleted", row("t", false, 30), row("t", false, 0), true},
      {"uncompleted never beats completed", row("t", false, 0), row("t", false, 30), false},
      {"two uncompleted keep the earlier", row("t", false, 0), row("t", false, 0), false},
      {"faster infeasible wins", row("t", false, 5), row("t", false, 30), true},
      // Handshakes under a millisecond print as 0 but completed all the same.
      {"sub-millisecond beats uncompleted", timedRow("t", false, 400us), row("t", false, 0), true},
      {"uncompleted never beats sub-millisecond", row("t", false, 0), timedRow("t", false, 400us), false},
      {"slower never beats sub-millisecond", row("t", false, 5), timedRow("t", false, 400us), false},
      {"sub-millisecond beats slower", timedRow("t", true, 999us), row("t", true, 1), true},
      {"equal whole milliseconds, faster wins", timedRow("t", false, 7300us), timedRow("t", false, 7900us), true},
      {"equal whole milliseconds, slower loses", timedRow("t", false, 7900us), timedRow("t", false, 7300us), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(betterResult(c.candidate, c.kept), c.want);
  }
}

TEST(Dedup, Table) {
  struct Case {
    const char* name;
    std::vector<std::optional<Result>> slots;
    std::vector<Result> want;
  };
  const Case cases[] = {
      {"empty", {}, {}},
      {"only empty slots", {std::nullopt, std::nullopt}, {}},
      {"distinct targets keep their order",
       {row("b", false, 3), std::nullopt, row("a", true, 9), row("c", false, 0)},
       {row("b", false, 3), row("a", true, 9), row("c", false, 0)}},
      {"a better later result takes the first one's place",
       {row("x", false, 10, "first"), row("y", false, 1), row("x", true, 50, "second")},
       {row("x", true, 50, "second"), row("y", false, 1)}},
      {"a worse later result is dropped",
       {row("x", true, 10, "first"), row("x", true, 50, "second"), row("x", false, 1, "third")},
       {row("x", true, 10, "first")}},
      {"the fastest completed of several infeasible",
       {row("x", false, 0, "refused"), row("x", false, 40, "slow"), row("x", false, 20, "fast"),
        row("x", false, 30, "middle")},
       {row("x", false, 20, "fast")}},
      {"equal results keep the first",
       {row("x", false, 7, "first"), row("x", false, 7, "second")},
       {row("x", false, 7, "first")}},
      {"a sub-millisecond row is kept against slower ones",
       {timedRow("x", false, 300us, "fast"), row("x", false, 0, "refused"), row("x", false, 4, "slow")},
       {timedRow("x", false, 300us, "fast")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dedup(c.slots), c.want);
  }
}

// Workers finish in any order; the kept rows must not depend on it. Many rows
// of few targets, with ties of every kind, arrive in shuffled orders and
// must give what dedup gives for them in sequence order.
TEST(RowKeeper, ArrivalOrderChangesNothing) {
  std::vector<std::optional<Result>> slots;
  const char* targets[] = {"a", "b", "c", "d"};
  for (int i = 0; i < 60; ++i) {
    if (i % 7 == 3) {
      slots.emplace_back(std::nullopt);
      continue;
    }
    slots.emplace_back(row(targets[(i * 5) % 4], i % 3 == 0, (i * 13) % 4 * 10, "row " + std::to_string(i)));
  }
  const std::vector<Result> want = dedup(slots);
  ASSERT_EQ(want.size(), 4u);

  std::vector<uint64_t> seqs;
  for (uint64_t i = 0; i < slots.size(); ++i) {
    if (slots[i]) seqs.push_back(i);
  }
  std::mt19937 random(7);
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    std::shuffle(seqs.begin(), seqs.end(), random);
    RowKeeper keeper;
    for (uint64_t seq : seqs) keeper.Add(seq, *slots[seq]);
    EXPECT_EQ(std::move(keeper).Take(), want);
  }
}

// Names are case-insensitive: spellings of one name are one row, which shows
// the first spelling given and the best result of them all, in whatever
// order the results arrive. Other targets keep their own rows.
TEST(RowKeeper, SpellingsOfOneNameAreOneRow) {
  const std::vector<Result> results = {
      row("ALPHA.TEST", false, 30, "first"), row("beta.test", true, 9),
      row("alpha.test", true, 20, "second"), row("Alpha.Test", true, 5, "third"),
      row("alpha.test:8443", false, 0),      row("[2001:DB8::1]:443", false, 0, "upper"),
      row("[2001:db8::1]:443", false, 0, "lower"),
  };
  std::vector<uint64_t> seqs = {0, 1, 2, 3, 4, 5, 6};
  std::mt19937 random(11);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    RowKeeper keeper;
    for (uint64_t seq : seqs) keeper.Add(seq, results[seq]);
    std::vector<Result> rows = std::move(keeper).Take();
    std::vector<std::string> shown;
    for (const Result& r : rows) shown.push_back(r.Target + " " + r.Reason);
    EXPECT_THAT(shown, ElementsAre("ALPHA.TEST third", "beta.test ", "alpha.test:8443 ", "[2001:DB8::1]:443 upper"));
    std::shuffle(seqs.begin(), seqs.end(), random);
  }
}

TEST(SortResults, FeasibleFirstThenFastestAndStable) {
  std::vector<Result> results = {
      row("slow-bad", false, 90),  row("fast-good", true, 5),  row("rejected-1", false, 0),
      row("tie-1", true, 20),      row("mid-bad", false, 40),  row("tie-2", true, 20),
      row("rejected-2", false, 0), row("tie-3", true, 20),     row("slow-good", true, 300),
  };
  sortResults(results);
  std::vector<std::string> order;
  for (const Result& r : results) order.push_back(r.Target);
  EXPECT_THAT(order, ElementsAre("fast-good", "tie-1", "tie-2", "tie-3", "slow-good", "rejected-1",
                                 "rejected-2", "mid-bad", "slow-bad"));
}

// Rows that print the same whole milliseconds are ordered by their full
// times; a sub-millisecond handshake comes after the rows that have none.
TEST(SortResults, ComparesLatenciesAtFullPrecision) {
  std::vector<Result> results = {
      timedRow("good-0.8", true, 800us), timedRow("bad-3.9", false, 3900us), timedRow("good-0.2", true, 200us),
      timedRow("bad-3.1", false, 3100us), row("refused", false, 0),          timedRow("bad-0.5", false, 500us),
  };
  sortResults(results);
  std::vector<std::string> order;
  for (const Result& r : results) order.push_back(r.Target);
  EXPECT_THAT(order, ElementsAre("good-0.2", "good-0.8", "refused", "bad-0.5", "bad-3.1", "bad-3.9"));
}

// With inspections, feasible rows go by their notes that break, then by those
// that stand out, then by the median of their handshakes (not the probe's own
// time); infeasible rows keep today's order even when inspected.
TEST(SortResults, InspectedFeasibleRowsByBreaksThenStandsOutThenMedian) {
  auto inspected = [](std::string target, bool feasible, int latencyMs, std::vector<std::string> notes,
                      double median) {
    Result r = row(std::move(target), feasible, latencyMs);
    r.Inspected = Inspection{.HandshakeMs = {.Min = median, .Median = median, .Max = median},
                             .Notes = std::move(notes)};
    return r;
  };
  const std::vector<std::string> twoStandOut = {"no-hybrid", "jitter"};
  std::vector<Result> results = {
      inspected("break-fast", true, 1, {"http-error"}, 1.0),
      inspected("two-stand-out-fast", true, 1, twoStandOut, 1.0),
      inspected("clean-slow", true, 2, {}, 30.0),
      inspected("one-stands-out", true, 3, {"h3-advertised"}, 5.0),
      inspected("two-breaks", true, 3, {"record-over-8k", "refuses-repeat"}, 0.5),
      inspected("clean-fast", true, 90, {}, 10.0),
      inspected("break-and-stands-out", true, 1, {"expired", "jitter"}, 0.5),
      inspected("bad-clean", false, 50, {}, 1.0),
      inspected("bad-noted", false, 10, {"http-error", "jitter", "expired"}, 9.0),
  };
  sortResults(results);
  std::vector<std::string> order;
  for (const Result& r : results) order.push_back(r.Target);
  EXPECT_THAT(order, ElementsAre("clean-fast", "clean-slow", "one-stands-out", "two-stand-out-fast", "break-fast",
                                 "break-and-stands-out", "two-breaks", "bad-noted", "bad-clean"));
}

// Medians compare to the whole millisecond: sites that differ by tenths keep
// the order they were given in whatever their probes' times, so identical
// sites rank alike run after run.
TEST(SortResults, InspectedMediansCompareToTheWholeMillisecond) {
  auto inspected = [](std::string target, int latencyMs, double median) {
    Result r = row(std::move(target), true, latencyMs);
    r.Inspected = Inspection{.HandshakeMs = {.Min = median, .Median = median, .Max = median}};
    return r;
  };
  std::vector<Result> results = {
      inspected("a-1.2", 9, 1.2), inspected("b-0.8", 5, 0.8), inspected("c-2.6", 1, 2.6),
      inspected("d-1.4", 1, 1.4), inspected("e-0.4", 7, 0.4),
  };
  sortResults(results);
  std::vector<std::string> order;
  for (const Result& r : results) order.push_back(r.Target);
  EXPECT_THAT(order, ElementsAre("e-0.4", "a-1.2", "b-0.8", "d-1.4", "c-2.6"));
}

// ---- worker pool ----

TEST(RunPool, CallsEveryIndexOnceAndReturnsAfterTheLast) {
  constexpr size_t kCount = 500;
  std::vector<std::atomic<int>> calls(kCount);
  std::atomic<size_t> finished{0};
  runIndexes(kCount, 8, [&](size_t i) {
    calls[i].fetch_add(1);
    std::this_thread::yield();
    finished.fetch_add(1);
  });
  EXPECT_EQ(finished.load(), kCount);
  for (size_t i = 0; i < kCount; ++i) ASSERT_EQ(calls[i].load(), 1) << "index " << i;
}

TEST(RunPool, NothingToDo) {
  bool called = false;
  runIndexes(0, 4, [&](size_t) { called = true; });
  EXPECT_FALSE(called);
}

// The first `concurrency` calls wait until that many are in flight at once,
// which shows the pool really runs that many; no call ever sees more.
TEST(RunPool, ReachesButNeverExceedsTheBound) {
  for (int64_t concurrency : {1, 3, 16}) {
    SCOPED_TRACE(concurrency);
    std::mutex mu;
    std::condition_variable cv;
    int64_t inFlight = 0;
    int64_t most = 0;
    bool reached = concurrency == 1;
    runIndexes(200, concurrency, [&](size_t) {
      {
        std::unique_lock<std::mutex> lock(mu);
        most = std::max(most, ++inFlight);
        if (inFlight == concurrency) {
          reached = true;
          cv.notify_all();
        }
        cv.wait_for(lock, std::chrono::seconds(30), [&] { return reached; });
      }
      // Stay in flight a moment, unlocked, so an excess thread would overlap.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::lock_guard<std::mutex> lock(mu);
      --inFlight;
    });
    EXPECT_TRUE(reached);
    EXPECT_EQ(most, concurrency);
  }
}

TEST(RunPool, ConcurrencyOneRunsInIndexOrder) {
  std::vector<size_t> order;
  runIndexes(50, 1, [&](size_t i) { order.push_back(i); });
  std::vector<size_t> want(50);
  for (size_t i = 0; i < want.size(); ++i) want[i] = i;
  EXPECT_THAT(order, ElementsAreArray(want));
}

// What the pool does to the process's threads, seen through Linux's own
// records; on Windows, Thread's tests check the stacks.
// The calling thread hears from the pool on its timer while a worker is
// busy, not only when work finishes: here the one task cannot finish until
// the calling thread has been called twice.
TEST(RunPool, CallsTheWaiterWhileWorkIsUnderWay) {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  bool released = false;
  runWorkers(
      1,
      [&] {
        std::unique_lock<std::mutex> lock(mu);
        released = cv.wait_for(lock, std::chrono::seconds(30), [&] { return calls >= 2; });
      },
      [&] {
        std::lock_guard<std::mutex> lock(mu);
        ++calls;
        cv.notify_all();
      },
      std::chrono::milliseconds(10));
  EXPECT_TRUE(released);
}

#ifdef __linux__
size_t threadsOfThisProcess() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A huge bound with little work starts one thread per task, not the bound.
TEST(RunPool, StartsNoMoreThreadsThanTasks) {
  // A first pool lets any helper thread of a sanitizer runtime start, so it
  // is counted in `before`.
  runIndexes(1, 1, [](size_t) {});
  const size_t before = threadsOfThisProcess();
  std::mutex mu;
  std::condition_variable cv;
  int inFlight = 0;
  size_t during = 0;
  runIndexes(3, 1'000'000, [&](size_t) {
    std::unique_lock<std::mutex> lock(mu);
    if (++inFlight == 3) {
      during = threadsOfThisProcess();
      cv.notify_all();
    }
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return during != 0; });
  });
  EXPECT_EQ(during, before + 3);
}

TEST(RunPool, WorkersGetTheConfiguredStack) {
  size_t stack = 0;
  runIndexes(1, 1, [&](size_t) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  });
  EXPECT_GE(stack, workerStackSize());
  EXPECT_LT(stack, workerStackSize() + (size_t{64} << 10));
}
#endif  // __linux__

}  // namespace
}  // namespace virelle::scanner
