#include "cli/run.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/internal/run_stages.h"
#include "cli/options.h"
#include "platform/base/text.h"

namespace virelle::cli {
namespace {

using Args = std::vector<std::string>;
using platform::Error;

std::string Join(const Args& args) {
  std::string out;
  for (const std::string& a : args) out += platform::Quote(a) + " ";
  return out;
}

// A sink whose every write fails, like stdout on a closed pipe.
class BrokenWriter : public platform::Writer {
 public:
  platform::WriteResult Write(std::string_view) override {
    return {0, Error::New("write: broken pipe")};
  }
};

// Runs the entry with recording stand-ins for the wizard and the run modes,
// which return the configured errors.
struct Harness {
  Error wizardError;
  Error modesError;

  int wizardCalls = 0;
  platform::Reader* wizardInput = nullptr;
  std::optional<Options> modesOptions;
  Args modesPositional;

  platform::StringReader in{"answers\n"};
  platform::StringWriter out;
  platform::StringWriter err;

  int Run(const Args& args) { return Run(args, out); }
  int Run(const Args& args, platform::Writer& stdout_) {
    RunStages stages{
        [this](platform::Reader& r, platform::Writer&, platform::Writer&) {
          ++wizardCalls;
          wizardInput = &r;
          return wizardError;
        },
        [this](const Options& o, const Args& positional, platform::Writer&, platform::Writer&) {
          modesOptions = o;
          modesPositional = positional;
          return modesError;
        },
    };
    return runWithStages(args, in, stdout_, err, stages);
  }
};

TEST(Run, HelpPrintsUsageOnStderrWithStatus0) {
  for (const Args& args : {Args{"-h"}, Args{"--help"}, Args{"-concurrency", "0", "-help"}}) {
    SCOPED_TRACE(Join(args));
    Harness h;
    EXPECT_EQ(h.Run(args), 0);
    EXPECT_EQ(h.err.str(), UsageText());
    EXPECT_EQ(h.out.str(), "");
    EXPECT_EQ(h.wizardCalls, 0);
    EXPECT_FALSE(h.modesOptions);
  }
}

TEST(Run, ParseErrorPrintsMessageThenUsageWithStatus2) {
  const struct {
    Args args;
    std::string message;
  } cases[] = {
      {{"-Port", "1"}, "flag provided but not defined: -Port"},
      {{"-indent=yes"}, "invalid boolean value \"yes\" for -indent: parse error"},
      {{"-sni"}, "flag needs an argument: -sni"},
      {{"---port"}, "bad flag syntax: ---port"},
      {{"-port", "08443"}, "invalid value \"08443\" for flag -port: parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Join(c.args));
    Harness h;
    EXPECT_EQ(h.Run(c.args), 2);
    EXPECT_EQ(h.err.str(), c.message + "\n" + UsageText());
    EXPECT_EQ(h.out.str(), "");
    EXPECT_FALSE(h.modesOptions);
  }
}

TEST(Run, BareCommandLineStartsTheWizard) {
  for (const Args& args : {Args{}, Args{"--"}}) {
    SCOPED_TRACE(Join(args));
    Harness h;
    EXPECT_EQ(h.Run(args), 0);
    EXPECT_EQ(h.wizardCalls, 1);
    EXPECT_EQ(h.wizardInput, &h.in);
    EXPECT_FALSE(h.modesOptions);
    EXPECT_EQ(h.err.str(), "");
  }
}

TEST(Run, WizardErrorBecomesTheRunError) {
  Harness h;
  h.wizardError = Error::New("reading answer: EOF");
  EXPECT_EQ(h.Run({}), 1);
  EXPECT_EQ(h.err.str(), "error: reading answer: EOF\n");
}

TEST(Run, AnyOptionOrArgumentSkipsTheWizard) {
  const Args cases[] = {
      {"-indent"},             // an option with its default value
      {"-output", "table"},
      {"-version=false"},
      {""},                    // an empty positional argument
      {"--", "a.test"},
  };
  for (const Args& args : cases) {
    SCOPED_TRACE(Join(args));
    Harness h;
    EXPECT_EQ(h.Run(args), 0);
    EXPECT_EQ(h.wizardCalls, 0);
    EXPECT_TRUE(h.modesOptions);
  }
}

TEST(Run, VersionPrintsTheVersionLineOnStdout) {
  const Args cases[] = {
      {"-version"},
      {"--version", "-concurrency", "0"},  // nothing is validated
      {"-version", "a.test", "b.test"},   // nothing is scanned
      {"-output", "xml", "-version=true"},
  };
  for (const Args& args : cases) {
    SCOPED_TRACE(Join(args));
    Harness h;
    EXPECT_EQ(h.Run(args), 0);
    EXPECT_EQ(h.out.str(), "virelle-scanner 1.3.0\n");
    EXPECT_EQ(h.err.str(), "");
    EXPECT_FALSE(h.modesOptions);
    EXPECT_EQ(h.wizardCalls, 0);
  }
}

TEST(Run, VersionLineThatCannotBeWrittenIsAnError) {
  Harness h;
  BrokenWriter broken;
  EXPECT_EQ(h.Run({"-version"}, broken), 1);
  EXPECT_EQ(h.err.str(), "error: write: broken pipe\n");
}

TEST(Run, ValidationMessagesInOrder) {
  const struct {
    Args args;
    std::string message;
  } cases[] = {
      {{"-concurrency", "0", "-max-total", "0"}, "invalid concurrency: 0 (must be >= 1)"},
      {{"-concurrency", "-3"}, "invalid concurrency: -3 (must be >= 1)"},
      {{"-max-addrs", "-1", "-max-total", "0"}, "invalid max-addrs: -1 (must be >= 0)"},
      {{"-max-total", "0", "-xver", "3"}, "invalid max-total: 0 (must be >= 1)"},
      {{"-xver", "-1"}, "invalid xver: -1 (must be 0, 1, or 2)"},
      {{"-xver", "3", "-output", "xml"}, "invalid xver: 3 (must be 0, 1, or 2)"},
      {{"-output", "xml"}, "invalid output format: \"xml\" (must be table, json, jsonl, or csv)"},
      {{"-output", " json"}, "invalid output format: \" json\" (must be table, json, jsonl, or csv)"},
      {{"-output="}, "invalid output format: \"\" (must be table, json, jsonl, or csv)"},
      {{"-output", "t\u00e1ble\n"},
       "invalid output format: \"t\u00e1ble\\n\" (must be table, json, jsonl, or csv)"},
      {{"-rate", "-1"}, "invalid rate: -1 (must be >= 0)"},
      {{"-client", "edge"}, "invalid client: \"edge\" (must be chrome, firefox, or safari)"},
      {{"-client", "chrome "}, "invalid client: \"chrome \" (must be chrome, firefox, or safari)"},
      {{"-input", "-", "-exclude", "-"}, "-input - and -exclude - cannot both read standard input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Join(c.args));
    Harness h;
    EXPECT_EQ(h.Run(c.args), 1);
    EXPECT_EQ(h.err.str(), "error: " + c.message + "\n");
    EXPECT_EQ(h.out.str(), "");
    EXPECT_FALSE(h.modesOptions);
  }
}

TEST(Run, ValidValuesReachTheRunModes) {
  const struct {
    Args args;
    OutputFormat format;  // parsed from -output, in any letter case
  } cases[] = {
      {{"-max-addrs", "0"}, OutputFormat::kTable},
      {{"-xver", "0"}, OutputFormat::kTable},
      {{"-xver", "2"}, OutputFormat::kTable},
      {{"-concurrency", "1", "-max-total", "1"}, OutputFormat::kTable},
      {{"-output", "TABLE"}, OutputFormat::kTable},
      {{"-output", "json"}, OutputFormat::kJSON},
      {{"-output", "JSON"}, OutputFormat::kJSON},
      {{"-output", "Csv"}, OutputFormat::kCSV},
      {{"-output", "json", "-output", "csv"}, OutputFormat::kCSV},
      {{"-port", "-5"}, OutputFormat::kTable},  // the port is not checked
      {{"-timeout", "-1s", "-disc-timeout", "0"}, OutputFormat::kTable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Join(c.args));
    Harness h;
    EXPECT_EQ(h.Run(c.args), 0);
    ASSERT_TRUE(h.modesOptions);
    EXPECT_EQ(h.modesOptions->format, c.format);
    EXPECT_EQ(h.err.str(), "");
  }
}

TEST(Run, RunModesGetTheOptionsAndTargetsInOrder) {
  Harness h;
  EXPECT_EQ(h.Run({"-port", "8443", "--output=csv", "b.test", "-x", "a.test,c.test"}), 0);
  ASSERT_TRUE(h.modesOptions);
  Options want = DefaultOptions();
  want.port = 8443;
  want.output = "csv";
  want.format = OutputFormat::kCSV;
  EXPECT_EQ(*h.modesOptions, want);
  EXPECT_EQ(h.modesPositional, (Args{"b.test", "-x", "a.test,c.test"}));
}

TEST(Run, RunModesErrorIsPrintedOnceWithStatus1) {
  Harness h;
  h.modesError = platform::Errorf("reading --input: %w", Error::New("open x: no such file"));
  EXPECT_EQ(h.Run({"-input", "x"}), 1);
  EXPECT_EQ(h.err.str(), "error: reading --input: open x: no such file\n");
}

// The real entry, on paths that end before the wizard or the run modes.
TEST(Run, RealEntryStopsBeforeAnyScan) {
  platform::StringReader in("");
  {
    platform::StringWriter out, err;
    EXPECT_EQ(run({"-version"}, in, out, err), 0);
    EXPECT_EQ(out.str(), "virelle-scanner 1.3.0\n");
  }
  {
    platform::StringWriter out, err;
    EXPECT_EQ(run({"-help"}, in, out, err), 0);
    EXPECT_EQ(err.str(), UsageText());
  }
  {
    platform::StringWriter out, err;
    EXPECT_EQ(run({"-xver", "9", "a.test"}, in, out, err), 1);
    EXPECT_EQ(err.str(), "error: invalid xver: 9 (must be 0, 1, or 2)\n");
  }
}

}  // namespace
}  // namespace virelle::cli
