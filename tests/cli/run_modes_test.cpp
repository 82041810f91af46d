// The run modes' steps that need no network: target assembly, the rules
// checked before any scan, the mode choice, the scan configuration and the
// printing of results. Nothing here builds a Scanner, so no test can scan;
// the scans themselves are covered by the process tests in tests/e2e.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "support/scratch_dir.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/internal/print_results.h"
#include "cli/internal/run_plan.h"
#include "cli/options.h"
#include "cli/target_file.h"
#include "output/output.h"
#include "output/sample_results.h"
#include "platform/base/text.h"

namespace virelle::cli {
namespace {

using Lines = std::vector<std::string>;
using platform::Error;
using scanner::Result;

std::string Join(const Lines& args) {
  std::string out;
  for (const std::string& a : args) out += platform::Quote(a) + " ";
  return out;
}

TEST(RunModes, TargetsFromArgs) {
  const struct {
    Lines args;
    Lines want;
  } cases[] = {
      {{}, {}},
      {{""}, {}},
      {{" , ,, \t"}, {}},
      {{"1.2.3.4 , 5.6.7.8"}, {"1.2.3.4", "5.6.7.8"}},
      {{"1.2.3.4,,5.6.7.8"}, {"1.2.3.4", "5.6.7.8"}},
      {{",a.test,"}, {"a.test"}},
      {{"b.test", " a.test:8443 ,c.test", "b.test"}, {"b.test", "a.test:8443", "c.test", "b.test"}},
      {{"\u00a0a.test\u3000,\u2028"}, {"a.test"}},
      {{"10.0.0.0/24", "[2001:db8::1]:443", "-x"}, {"10.0.0.0/24", "[2001:db8::1]:443", "-x"}},
      {{"a b.test # c"}, {"a b.test # c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Join(c.args));
    EXPECT_EQ(targetsFromArgs(c.args), c.want);
  }
}

TEST(RunModes, DefaultPortGoesOnlyToEntriesWithoutOne) {
  const Lines entries = {"1.2.3.4", "10.0.0.0/24", "[2001:db8::1]:443", "2001:db8::1", "1.2.3.4:443",
                         "a.test", "a.test:", "1.2.3.4, 5.6.7.8"};
  const struct {
    int64_t port;
    Lines want;
  } cases[] = {
      {0, entries},
      {8443,
       {"1.2.3.4:8443", "10.0.0.0/24", "[2001:db8::1]:443", "2001:db8::1", "1.2.3.4:443", "a.test:8443",
        "a.test:", "1.2.3.4:8443,5.6.7.8:8443"}},
      // Out-of-range ports are passed on; the scan rejects the target.
      {-5,
       {"1.2.3.4:-5", "10.0.0.0/24", "[2001:db8::1]:443", "2001:db8::1", "1.2.3.4:443", "a.test:-5", "a.test:",
        "1.2.3.4:-5,5.6.7.8:-5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    Lines targets = entries;
    applyDefaultPort(targets, c.port);
    EXPECT_EQ(targets, c.want);
  }
}

TEST(RunModes, ModeChoice) {
  const struct {
    std::string name;
    Lines targets;
    std::string sni, input;
    int64_t xver;
    RunMode want;
  } cases[] = {
      {"one target alone", {"a.test"}, "", "", 0, RunMode::kBatch},
      {"one target with SNI", {"1.2.3.4"}, "a.test", "", 0, RunMode::kSingleTarget},
      {"one target with xver 1", {"1.2.3.4"}, "", "", 1, RunMode::kSingleTarget},
      {"one target with xver 2 and SNI", {"1.2.3.4"}, "a.test", "", 2, RunMode::kSingleTarget},
      {"one range with SNI", {"10.0.0.0/24"}, "a.test", "", 0, RunMode::kSingleTarget},
      {"two targets with xver", {"1.2.3.4", "5.6.7.8"}, "", "", 1, RunMode::kBatch},
      {"no target with SNI", {}, "a.test", "", 0, RunMode::kBatch},
      {"no target with xver", {}, "", "", 1, RunMode::kBatch},
      {"one target from a file with SNI", {"1.2.3.4"}, "a.test", "t.txt", 0, RunMode::kBatch},
      {"one target from a file with xver", {"1.2.3.4"}, "", "t.txt", 1, RunMode::kBatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options options = DefaultOptions();
    options.sni = c.sni;
    options.input = c.input;
    options.xver = c.xver;
    EXPECT_EQ(chooseMode(c.targets, options), c.want);
  }
}

TEST(RunModes, ConfigFromOptions) {
  Options options = DefaultOptions();
  options.concurrency = 7;
  options.timeout = std::chrono::milliseconds(1500);
  options.discTimeout = std::chrono::milliseconds(300);
  options.maxAddrs = 0;
  options.maxTotal = 9;
  options.allowPrivate = true;
  scanner::Config cfg = configFrom(options);
  EXPECT_EQ(cfg.Concurrency, 7);
  EXPECT_EQ(cfg.ScanTimeout, std::chrono::milliseconds(1500));
  EXPECT_EQ(cfg.DiscoverTimeout, std::chrono::milliseconds(300));
  EXPECT_EQ(cfg.DiscoverMaxIPs, 0);
  EXPECT_EQ(cfg.ScanMaxTotal, 9);
  EXPECT_TRUE(cfg.AllowPrivate);

  scanner::Config defaults = configFrom(DefaultOptions());
  EXPECT_EQ(defaults.Concurrency, 32);
  EXPECT_EQ(defaults.ScanTimeout, std::chrono::seconds(10));
  EXPECT_EQ(defaults.DiscoverTimeout, std::chrono::seconds(4));
  EXPECT_EQ(defaults.DiscoverMaxIPs, 256);
  EXPECT_EQ(defaults.ScanMaxTotal, 512);
  EXPECT_FALSE(defaults.AllowPrivate);
}

// planRun with target files in a scratch directory removed at the end.
class PlanRunTest : public virelle::testing::ScratchDirTest {};

TEST_F(PlanRunTest, ArgumentsThenFileLines) {
  Options options = DefaultOptions();
  options.input = write("\xEF\xBB\xBF# candidates\r\nc.test\r\n\n  # indented\n1.2.3.4, 5.6.7.8\nb.test");
  platform::ErrorOr<RunPlan> plan = planRun(options, {"b.test , a.test", ""});
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  EXPECT_EQ(plan->targets, (Lines{"b.test", "a.test", "c.test", "1.2.3.4, 5.6.7.8", "b.test"}));
  EXPECT_EQ(plan->mode, RunMode::kBatch);
}

TEST_F(PlanRunTest, UnreadableFileFailsWholeWithItsError) {
  const std::string missing = dir_ + "/missing.txt";
  // Entries before the long line are discarded with it.
  const std::string tooLong = write("a.test\nb.test\n" + std::string(70000, 'x') + "\nc.test\n");
  for (const std::string& path : {missing, tooLong}) {
    SCOPED_TRACE(path);
    ReadLinesResult direct = readLines(path);
    ASSERT_TRUE(direct.err);
    Options options = DefaultOptions();
    options.input = path;
    // Two targets with an SNI: the file is read, and fails, before the SNI
    // rule is checked.
    options.sni = "a.test";
    platform::ErrorOr<RunPlan> plan = planRun(options, {"x.test", "y.test"});
    ASSERT_FALSE(plan.ok());
    EXPECT_EQ(plan.error().message(), "reading --input: " + direct.err.message());
  }
  EXPECT_EQ(readLines(missing).err.message(), "open " + missing + ": no such file or directory");
}

TEST_F(PlanRunTest, SNIRuleCountsEntries) {
  const std::string oneLine = write("1.2.3.4, 5.6.7.8\n");
  const std::string twoLines = write("1.2.3.4\n5.6.7.8\n");
  const std::string empty = write("# nothing\n");
  const struct {
    std::string name;
    Lines args;
    std::string input;
    bool fails;
    Lines targets;
    RunMode mode;
  } cases[] = {
      {"two arguments", {"1.2.3.4", "5.6.7.8"}, "", true, {}, RunMode::kBatch},
      {"one argument with a comma", {"1.2.3.4,5.6.7.8"}, "", true, {}, RunMode::kBatch},
      {"an argument and a file line", {"1.2.3.4"}, oneLine, true, {}, RunMode::kBatch},
      {"two file lines", {}, twoLines, true, {}, RunMode::kBatch},
      {"one argument", {" 1.2.3.4 ,"}, "", false, {"1.2.3.4"}, RunMode::kSingleTarget},
      {"no target: the built-in candidates", {",", ""}, "", false, {}, RunMode::kBatch},
      {"an empty file and no argument", {}, empty, false, {}, RunMode::kBatch},
      {"a file line with a comma is one entry", {}, oneLine, false, {"1.2.3.4, 5.6.7.8"}, RunMode::kBatch},
      {"one argument and an empty file", {"1.2.3.4"}, empty, false, {"1.2.3.4"}, RunMode::kBatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options options = DefaultOptions();
    options.sni = "a.test";
    options.input = c.input;
    platform::ErrorOr<RunPlan> plan = planRun(options, c.args);
    if (c.fails) {
      ASSERT_FALSE(plan.ok());
      EXPECT_EQ(plan.error().message(), "--sni can only be used with a single target");
      continue;
    }
    ASSERT_TRUE(plan.ok()) << plan.error().message();
    EXPECT_EQ(plan->targets, c.targets);
    EXPECT_EQ(plan->mode, c.mode);
  }
}

TEST_F(PlanRunTest, PortAppliesToArgumentsAndFileLines) {
  Options options = DefaultOptions();
  options.port = 8443;
  options.input = write("c.test\n1.2.3.4, 5.6.7.8\n10.0.0.0/28\n");
  platform::ErrorOr<RunPlan> plan = planRun(options, {"a.test,[2001:db8::1]", "2001:db8::1"});
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  EXPECT_EQ(plan->targets, (Lines{"a.test:8443", "[2001:db8::1]", "2001:db8::1", "c.test:8443",
                                  "1.2.3.4:8443,5.6.7.8:8443", "10.0.0.0/28"}));

  // The single-target check gets the entry with the port.
  options = DefaultOptions();
  options.port = 8443;
  options.xver = 2;
  plan = planRun(options, {"1.2.3.4"});
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  EXPECT_EQ(plan->targets, Lines{"1.2.3.4:8443"});
  EXPECT_EQ(plan->mode, RunMode::kSingleTarget);
}

// What the plan says before a scan: a warning for an option written after
// the first target (it stays a target), a notice for a target file with no
// target when nothing else names one, and a notice for -port with a range.
TEST_F(PlanRunTest, NoticesAboutHowTheTargetsWereRead) {
  const std::string empty = write("# nothing\n\n");
  const std::string range = write("10.0.0.0/28\n");
  const std::string optionWarning =
      "warning: \"-output\" comes after the first target, so it is read as a target, not as an option; "
      "put options before the targets\n";
  const std::string emptyNotice =
      "notice: " + empty + " holds no target; probing the 10 built-in candidates instead\n";
  const std::string portNotice =
      "notice: -port 8443 applies to targets without a port; ranges are always probed on port 443\n";
  const std::string emptyArgumentNotice = "notice: the targets given are empty; probing the 10 built-in candidates\n";
  const std::string twoLines = write("a.test, b.test\nc.test\n");
  auto xverNotice = [](const std::string& count) {
    return "notice: -xver applies to a single-target check only; no PROXY header is sent to the " + count +
           " of this batch scan\n";
  };
  auto noTime = [](const std::string& option, const std::string& value) {
    return "warning: -" + option + " " + value + " leaves a probe no time; probes may fail at once\n";
  };
  const struct {
    std::string name;
    Lines args;
    std::string input;
    int64_t port;
    std::string notices;
    int64_t xver = 0;
    platform::Duration timeout = std::chrono::seconds(10);
    platform::Duration discTimeout = std::chrono::seconds(4);
  } cases[] = {
      {"an empty argument", {""}, "", 0, emptyArgumentNotice},
      {"arguments of commas and blanks", {" , ", ","}, "", 0, emptyArgumentNotice},
      {"an empty argument beside a file that names targets", {""}, twoLines, 0, ""},
      {"an empty argument and an empty file: the file's notice", {""}, empty, 0, emptyNotice},
      {"no argument at all is the documented default", {}, "", 0, ""},
      {"-xver with two arguments", {"a.test", "b.test"}, "", 0, xverNotice("2 targets"), 1},
      {"-xver with a file: every target of its lines", {}, twoLines, 0, xverNotice("3 targets"), 2},
      {"-xver with a one-line file", {}, range, 0, xverNotice("1 target"), 1},
      {"-xver with no target: the candidates", {}, "", 0, xverNotice("10 targets"), 1},
      {"-xver with one argument is the single check", {"a.test"}, "", 0, "", 1},
      {"-timeout 0", {"a.test"}, "", 0, noTime("timeout", "0s"), 0, platform::Duration::zero()},
      {"-timeout -1s", {"a.test"}, "", 0, noTime("timeout", "-1s"), 0, -std::chrono::seconds(1)},
      {"-disc-timeout 0", {"a.test"}, "", 0, noTime("disc-timeout", "0s"), 0, std::chrono::seconds(10),
       platform::Duration::zero()},
      {"both", {"a.test"}, "", 0, noTime("timeout", "-1.5s") + noTime("disc-timeout", "-1ns"), 0,
       -std::chrono::milliseconds(1500), -std::chrono::nanoseconds(1)},
      {"a timeout of a nanosecond is the user's choice", {"a.test"}, "", 0, "", 0, std::chrono::nanoseconds(1)},
      {"plain targets", {"a.test", "b.test"}, "", 0, ""},
      {"an option after a target", {"good.test", "-output", "json"}, "", 0, optionWarning},
      {"only the first is named", {"good.test", "-output", "json", "--indent"}, "", 0, optionWarning},
      {"a lone dash or a negative number is no option", {"good.test", "-", "-5"}, "", 0, ""},
      {"an option-looking first target is the user's choice", {"-x"}, "", 0, ""},
      {"an empty file and no argument", {}, empty, 0, emptyNotice},
      {"an empty file beside an argument", {"a.test"}, empty, 0, ""},
      {"-port and a range argument", {"a.test", "10.0.0.0/24"}, "", 8443, portNotice},
      {"-port and a range in the file", {}, range, 8443, portNotice},
      {"-port without a range", {"a.test"}, "", 8443, ""},
      {"everything at once", {"10.0.0.0/24", "--port"}, empty, 8443,
       "warning: \"--port\" comes after the first target, so it is read as a target, not as an option; "
       "put options before the targets\n" +
           portNotice},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options options = DefaultOptions();
    options.input = c.input;
    options.port = c.port;
    options.xver = c.xver;
    options.timeout = c.timeout;
    options.discTimeout = c.discTimeout;
    platform::ErrorOr<RunPlan> plan = planRun(options, c.args);
    ASSERT_TRUE(plan.ok()) << plan.error().message();
    EXPECT_EQ(plan->notices, c.notices);
  }
}

// A sink whose every write fails.
class BrokenWriter : public platform::Writer {
 public:
  platform::WriteResult Write(std::string_view) override { return {0, err}; }
  const Error err = Error::New("write: broken pipe");
};

TEST(PrintResults, WriterFollowsTheFormat) {
  const std::vector<Result> results = {output::samples::Feasible(), output::samples::Infeasible()};
  platform::StringWriter table, json, compact, csv;
  ASSERT_TRUE(output::WriteTable(table, results).ok());
  ASSERT_TRUE(output::WriteJSON(json, results, true).ok());
  ASSERT_TRUE(output::WriteJSON(compact, results, false).ok());
  ASSERT_TRUE(output::WriteCSV(csv, results).ok());
  ASSERT_NE(json.str(), compact.str());

  const struct {
    OutputFormat format;
    bool indent;
    std::string want;
  } cases[] = {
      {OutputFormat::kTable, true, table.str()}, {OutputFormat::kTable, false, table.str()},
      {OutputFormat::kJSON, true, json.str()},   {OutputFormat::kJSON, false, compact.str()},
      {OutputFormat::kCSV, true, csv.str()},     {OutputFormat::kCSV, false, csv.str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.format) * 2 + c.indent);
    platform::StringWriter out, err;
    Error e = printResults(results, PrintChoices{c.format, false, c.indent}, "", out, err);
    ASSERT_TRUE(e.ok()) << e.message();
    EXPECT_EQ(out.str(), c.want);
    EXPECT_EQ(err.str(), "");
  }
}

TEST(PrintResults, ChoicesOfTheCommandLine) {
  Options options = DefaultOptions();
  options.format = OutputFormat::kCSV;
  options.feasibleOnly = true;
  options.indent = false;
  PrintChoices choices = printChoicesFrom(options);
  EXPECT_EQ(choices.format, OutputFormat::kCSV);
  EXPECT_TRUE(choices.feasibleOnly);
  EXPECT_FALSE(choices.indent);
}

TEST(PrintResults, FeasibleOnlyKeepsFeasibleRowsInOrder) {
  Result second = output::samples::Feasible();
  second.Target = "second.test:443";
  const std::vector<Result> results = {output::samples::Feasible(), output::samples::Infeasible(), second,
                                       output::samples::Rejected()};
  platform::StringWriter want;
  ASSERT_TRUE(output::WriteCSV(want, {output::samples::Feasible(), second}).ok());

  PrintChoices choices{OutputFormat::kCSV, /*feasibleOnly=*/true, /*indent=*/true};
  platform::StringWriter out, err;
  ASSERT_TRUE(printResults(results, choices, "", out, err).ok());
  EXPECT_EQ(out.str(), want.str());
  EXPECT_EQ(err.str(), "");

  // Without the filter every row is printed.
  choices.feasibleOnly = false;
  platform::StringWriter all, allErr;
  ASSERT_TRUE(printResults(results, choices, "", all, allErr).ok());
  EXPECT_NE(all.str().find("bad:port"), std::string::npos);
}

TEST(PrintResults, NothingLeftIsANoticeNotAnError) {
  const std::vector<Result> infeasible = {output::samples::Infeasible(), output::samples::Rejected()};
  for (OutputFormat format : {OutputFormat::kTable, OutputFormat::kJSON, OutputFormat::kCSV}) {
    for (bool filter : {false, true}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(format)) + (filter ? " filtered" : " empty"));
      platform::StringWriter err;
      BrokenWriter out;  // nothing may be written to it
      Error e = printResults(filter ? infeasible : std::vector<Result>{}, PrintChoices{format, filter, true},
                             "", out, err);
      EXPECT_TRUE(e.ok()) << e.message();
      EXPECT_EQ(err.str(), "no results\n");
    }
  }
}

TEST(PrintResults, WriterErrorIsTheRunsError) {
  for (OutputFormat format : {OutputFormat::kTable, OutputFormat::kJSON, OutputFormat::kCSV}) {
    SCOPED_TRACE(static_cast<int>(format));
    BrokenWriter out;
    platform::StringWriter err;
    Error e = printResults({output::samples::Feasible()}, PrintChoices{format, false, true}, "", out, err);
    EXPECT_TRUE(e.Is(out.err)) << e.message();
    EXPECT_EQ(e.message(), "write: broken pipe");
    EXPECT_EQ(err.str(), "");
  }
}

TEST(PrintResults, NoticesComeLastOnTheErrorStream) {
  const std::string notices = "notice: one\nnotice: two\n";
  const struct {
    std::string name;
    std::vector<Result> results;
    bool brokenOut;
    std::string wantErr;
  } cases[] = {
      {"after the results", {output::samples::Feasible()}, false, notices},
      {"after \"no results\"", {}, false, "no results\n" + notices},
      {"also when the results cannot be written", {output::samples::Feasible()}, true, notices},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::StringWriter out, err;
    BrokenWriter broken;
    platform::Writer& sink = c.brokenOut ? static_cast<platform::Writer&>(broken) : out;
    Error e = printResults(c.results, PrintChoices{OutputFormat::kCSV, false, true}, notices, sink, err);
    EXPECT_EQ(e.ok(), !c.brokenOut);
    EXPECT_EQ(err.str(), c.wantErr);
  }
}

Result inspectedRow(std::string host, std::string ip, bool feasible, std::vector<std::string> notes) {
  Result r = output::samples::Feasible();
  r.Host = std::move(host);
  r.IP = std::move(ip);
  r.Feasible = feasible;
  r.Inspected = scanner::Inspection{.HandshakeMs = {.Min = 2.0, .Median = 3.14, .Max = 4.0},
                                    .Notes = std::move(notes)};
  return r;
}

// The first feasible inspected row of the ranking is the pick; rows that
// were not inspected or are not feasible are passed over.
TEST(BestPick, FirstFeasibleInspectedRow) {
  Result notInspected = output::samples::Feasible();
  const struct {
    std::string name;
    std::vector<Result> ranked;
    std::string want;
  } cases[] = {
      {"no notes",
       {inspectedRow("bad.test", "127.0.0.9", false, {}), notInspected,
        inspectedRow("shop.test", "127.0.0.1", true, {})},
       "best pick: shop.test (127.0.0.1:443), no notes, median 3.1 ms\n"},
      {"stands out",
       {inspectedRow("shop.test", "::1", true, {"no-hybrid", "twin-tickets", "jitter"})},
       "best pick: shop.test ([::1]:443), stands out for no-hybrid, twin-tickets and jitter, median 3.1 ms\n"},
      {"by name", {inspectedRow("shop.test", "", true, {"h3-advertised"})},
       "best pick: shop.test:443, stands out for h3-advertised, median 3.1 ms\n"},
      {"every one breaks",
       {inspectedRow("shop.test", "127.0.0.1", true, {"http-error", "jitter"}),
        inspectedRow("next.test", "127.0.0.2", true, {"expired"})},
       "no best pick: every feasible site inspected has a note that breaks (the first, shop.test "
       "(127.0.0.1:443), has http-error and jitter)\n"},
      {"a name from the certificate stays inert", {inspectedRow("evil\x1b[2J.test", "127.0.0.1", true, {})},
       "best pick: evil\\x1b[2J.test (127.0.0.1:443), no notes, median 3.1 ms\n"},
      {"nothing feasible inspected", {inspectedRow("bad.test", "127.0.0.9", false, {}), notInspected}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bestPickLine(c.ranked), c.want);
  }
}

// The line follows an -inspect run's table, and only on a terminal.
TEST(BestPick, OnlyAfterAnInspectionTableOnATerminal) {
  class TerminalWriter : public platform::StringWriter {
   public:
    bool IsTerminal() const override { return true; }
  };
  const std::vector<Result> rows = {inspectedRow("shop.test", "127.0.0.1", true, {})};
  const std::string line = bestPickLine(rows);
  const std::string notices = "notice: one\n";
  const struct {
    OutputFormat format;
    bool inspect;
    bool terminal;
    std::string wantErr;
  } cases[] = {
      {OutputFormat::kTable, true, true, line + notices},
      {OutputFormat::kTable, true, false, notices},
      {OutputFormat::kTable, false, true, notices},
      {OutputFormat::kJSON, true, true, notices},
      {OutputFormat::kCSV, true, true, notices},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.format) * 4 + c.inspect * 2 + c.terminal);
    platform::StringWriter out, plainErr;
    TerminalWriter terminalErr;
    platform::StringWriter& err = c.terminal ? terminalErr : plainErr;
    PrintChoices choices{c.format, false, true, c.inspect};
    ASSERT_TRUE(printResults(rows, choices, notices, out, err).ok());
    EXPECT_EQ(err.str(), c.wantErr);
  }
}

TEST(RunModes, ConcurrencyFitsTheOpenFileLimit) {
  struct Case {
    int64_t requested;
    uint64_t limit;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {32, 1024, 32},          // plenty of room
      {4096, 1024, 240},       // (1024 - 64) / 4
      {241, 1024, 240},
      {240, 1024, 240},
      {1000, 128, 16},
      {10, 60, 1},             // below the reserve: still one probe at a time
      {1 << 20, UINT64_MAX, 1 << 20},  // unlimited
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.requested << " within " << c.limit);
    EXPECT_EQ(fitConcurrency(c.requested, c.limit), c.want);
  }
}

// The trust store's warnings: one per variable at fault, with its value and
// why; the advice to set SSL_CERT_FILE only when no variable was set and
// nothing was found.
TEST(RunModes, TrustStoreWarnings) {
  using platform::TrustPlaceFault;
  struct Case {
    const char* what;
    bool found;
    std::vector<platform::TrustVariableFault> faults;
    std::string want;
  } cases[] = {
      {"all well", true, {}, ""},
      {"nothing found, nothing set", false, {}, "warning: no trusted root certificates found; set SSL_CERT_FILE\n"},
      {"a missing file", true, {{"SSL_CERT_FILE", "/tmp/ca.pem", TrustPlaceFault::kMissing}},
       "warning: SSL_CERT_FILE is set to \"/tmp/ca.pem\", which does not exist; no trusted root certificate "
       "comes from it\n"},
      {"both wrong", false,
       {{"SSL_CERT_FILE", "/etc/motd", TrustPlaceFault::kNoCertificate},
        {"SSL_CERT_DIR", "/a:/b", TrustPlaceFault::kUnreadable}},
       "warning: SSL_CERT_FILE is set to \"/etc/motd\", which holds no certificate; no trusted root certificate "
       "comes from it\n"
       "warning: SSL_CERT_DIR is set to \"/a:/b\", which cannot be read; no trusted root certificate comes from "
       "it\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(trustStoreWarnings(c.found, c.faults), c.want);
  }
}

}  // namespace
}  // namespace virelle::cli
