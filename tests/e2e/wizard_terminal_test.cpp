// Drives the wizard on a real terminal (tmux) inside the test namespace and
// reads the screen: the progress line must rewrite itself in place, and the
// completion line must replace it cleanly.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/program.h"
#include "support/child_process.h"
#include "support/netns.h"
#include "support/test_pki.h"
#include "support/testnet.h"
#include "support/tls_server.h"

namespace virelle::cli {
namespace {

// A tmux server of its own, killed on every path.
class Terminal {
 public:
  explicit Terminal(const std::string& command)
      : socket_("virelle-wizard-" + std::to_string(::getpid())) {
    Tmux({"new-session", "-d", "-s", "wizard", "-x", "100", "-y", "30", command + "; sleep 60"});
  }
  ~Terminal() { Tmux({"kill-server"}); }

  // Runs a tmux command on this terminal's server; returns what it printed on
  // either stream.
  std::string Tmux(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"tmux", "-u", "-L", socket_};
    argv.insert(argv.end(), args.begin(), args.end());
    return virelle::testing::RunChild(
               {.argv = argv, .err = virelle::testing::Output::SameAsOut(), .deadline = std::chrono::seconds(10)})
        .out;
  }
  void Type(const std::string& keys) const {
    Tmux({"send-keys", "-t", "wizard", "-l", keys});
    Tmux({"send-keys", "-t", "wizard", "Enter"});
  }
  std::vector<std::string> Screen() const {
    std::vector<std::string> lines;
    std::string text = Tmux({"capture-pane", "-p", "-t", "wizard"});
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(text.substr(start, nl - start));
    }
    return lines;
  }
  // Waits up to 20 s for a screen that satisfies `ready`; returns the last one.
  std::vector<std::string> WaitFor(const std::function<bool(const std::vector<std::string>&)>& ready) const {
    std::vector<std::string> screen;
    for (int i = 0; i < 200; ++i) {
      screen = Screen();
      if (ready(screen)) return screen;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return screen;
  }

 private:
  std::string socket_;
};

int CountLines(const std::vector<std::string>& screen, const std::string& needle) {
  int n = 0;
  for (const std::string& line : screen) n += line.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

std::string Dump(const std::vector<std::string>& screen) {
  std::string out;
  for (const std::string& line : screen) out += "|" + line + "\n";
  return out;
}

TEST(WizardTerminalTest, ProgressLineRewritesInPlace) {
  VIRELLE_REQUIRE_NETNS();
  VIRELLE_SKIP_FOR_WINDOWS_PROGRAM("under Wine a Linux terminal is no Windows console");
  // One address of the /28 accepts and never speaks, so the block's scan
  // waits for the 4 s discovery timeout with its progress line on screen;
  // the other fifteen addresses refuse at once.
  auto cred = virelle::testing::TestPKI::Get().Issue({.commonName = "stall.test"});
  auto server = virelle::testing::TLSServer::Start(
      {.address = testnet::kWizardTerminal.At(6), .port = 443, .mode = virelle::testing::ServerMode::kStall}, cred);
  ASSERT_TRUE(server.ok()) << server.error().message();

  // On a loaded machine a screen capture can take long enough to miss the
  // four seconds of the stall; such a session proves nothing either way and
  // is run again.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(::testing::Message() << "session " << attempt);
    const int64_t acceptedBefore = (*server)->accepted();
    Terminal term(virelle::testing::ScannerPath());
    auto prompt = term.WaitFor([](const auto& s) { return CountLines(s, "1. Enter target") > 0; });
    ASSERT_EQ(CountLines(prompt, "1. Enter target"), 1) << Dump(prompt);
    term.Type(testnet::kWizardTerminal.Cidr() + "\rn\r1");

    // The stalled probe is under way once the server has its connection.
    for (int i = 0; i < 2000 && (*server)->accepted() == acceptedBefore; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT((*server)->accepted(), acceptedBefore) << Dump(term.Screen());
    auto scanning = term.WaitFor([](const auto& s) {
      return CountLines(s, "Scanning " + testnet::kWizardTerminal.Cidr()) + CountLines(s, "no results") > 0;
    });
    bool sawProgress = CountLines(scanning, "Scanning " + testnet::kWizardTerminal.Cidr()) > 0;
    if (sawProgress) {
      // Workers report in any order, so the line on screen may show any
      // count; whatever it shows, it is one line with nothing left over.
      EXPECT_EQ(CountLines(scanning, "Scanning"), 1) << "progress lines must overwrite each other\n"
                                                     << Dump(scanning);
      const std::regex progress(R"(  \[1/1\] Scanning 198\.18\.0\.64/28 \| \d+/16 IPs \| 0 feasible)");
      for (const std::string& line : scanning) {
        if (line.find("Scanning") != std::string::npos) {
          EXPECT_TRUE(std::regex_match(line, progress)) << line;
        }
      }
    }

    auto done = term.WaitFor([](const auto& s) { return CountLines(s, "no results") > 0; });
    EXPECT_EQ(CountLines(done, "Scanning"), 0) << Dump(done);
    int completion = 0;
    for (const std::string& line : done) {
      if (line.find("✓") == std::string::npos) continue;
      ++completion;
      // The fill blanks out what remained of the longer progress line.
      EXPECT_EQ(line, "  [1/1] ✓ " + testnet::kWizardTerminal.Cidr() + "  —  0 feasible") << Dump(done);
    }
    EXPECT_EQ(completion, 1) << Dump(done);
    if (sawProgress || HasFailure()) return;
  }
  FAIL() << "no session showed the progress line during the stall";
}

}  // namespace
}  // namespace virelle::cli
