// What the program tells the operator on standard error around a batch scan,
// run as a process inside the test namespace. Nothing listens on the
// 127.64.0.0/16 addresses used here, so every probe is refused at once.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/program.h"
#include "platform/base/text.h"
#include "support/child_process.h"
#include "support/netns.h"
#include "support/scratch_dir.h"
#include "support/tcp_listener.h"
#include "support/test_pki.h"
#include "support/testnet.h"
#include "support/tls_server.h"

namespace virelle::cli {
namespace {

using testing::Outcome;
using namespace std::chrono_literals;

class OperatorProcessTest : public testing::ScratchDirTest {
 protected:
  // Runs the program with `args`, words separated by spaces.
  Outcome scan(const std::string& args) {
    std::vector<std::string> words;
    std::istringstream in(args);
    for (std::string word; in >> word;) words.push_back(word);
    return testing::RunChild({.argv = testing::ScannerArgv(words)});
  }
  // Runs the program with `args` on a new terminal of `columns` columns and
  // returns what the terminal received, standard error included.
  Outcome onTerminal(const std::string& args, int columns = 200) {
    return testing::RunChild({.argv = {"script", "-qec",
                                       "stty cols " + std::to_string(columns) + " rows 50; " +
                                           testing::ScannerPath() + " " + args,
                                       "/dev/null"}});
  }
};

TEST_F(OperatorProcessTest, LimitsThatCutTheWorkSaySo) {
  VIRELLE_REQUIRE_NETNS();
  std::string lines;
  for (int i = 0; i < 516; ++i) {
    lines += testnet::kOperator.At(3 + i / 256, i % 256) + "\n";
  }
  const std::string input = write(lines);
  struct Case {
    const char* name;
    std::string args;
    std::string err;
  };
  const Case cases[] = {
      {"nothing cut", "-feasible-only -allow-private " + testnet::kOperator.At(0) + "/24", "no results\n"},
      {"a range larger than -max-addrs", "-feasible-only -allow-private " + testnet::kOperator.At(0) + "/23",
       "no results\n"
       "notice: -max-addrs 256 took 256 of the 512 addresses of " +
           testnet::kOperator.At(0) + "/23 (use -max-addrs 0 for all)\n"},
      {"targets after -max-total",
       "-feasible-only -allow-private -max-total 3 " + testnet::kOperator.At(2, 1) + " " + testnet::kOperator.At(2, 2) +
           " " + testnet::kOperator.At(2, 3) + " good.test " + testnet::kOperator.At(2, 5),
       "no results\n"
       "notice: -max-total 3 reached: 2 targets were not probed, the first is good.test "
       "(use a larger -max-total to probe them)\n"},
      {"a long target file", "-feasible-only -allow-private -input " + input,
       "no results\n"
       "notice: -max-total 512 reached: 4 targets were not probed, the first is " + testnet::kOperator.At(5, 0) +
           " (use a larger -max-total to probe them)\n"},
      {"both limits",
       "-feasible-only -allow-private -max-addrs 300 -max-total 400 " + testnet::kOperator.At(0) + "/23 " +
           testnet::kOperator.At(6, 0) + "/23 good.test",
       "no results\n"
       "notice: -max-addrs 300 took 300 addresses from each of 2 ranges, the first is " + testnet::kOperator.At(0) +
           "/23 with 512 (use -max-addrs 0 for all)\n"
           "notice: -max-total 400 reached: only 100 of the 300 addresses of " + testnet::kOperator.At(6, 0) +
           "/23 were probed, and 1 target was not probed: good.test (use a larger -max-total to probe them)\n"},
      // Range addresses refused as private leave no row; the notice tells of them.
      {"a private range", "-feasible-only 192.168.1.0/30",
       "no results\n"
       "notice: 4 addresses of the ranges were refused as private or internal (use -allow-private to probe them)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = scan(c.args);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
  }
}

// "-input -" reads the targets from standard input, with the same rules as
// a file.
TEST_F(OperatorProcessTest, TargetsFromStandardInput) {
  VIRELLE_REQUIRE_NETNS();
  Outcome o = testing::RunChild({.argv = testing::ScannerArgv({"-allow-private", "-output", "csv", "-input", "-"}),
                                 .in = testing::Input::Bytes("# two targets\n" + testnet::kOperator.At(10, 1) + "\n\n" +
                                                             testnet::kOperator.At(10, 2) + ":8443\n")});
  EXPECT_EQ(o.status, 0) << o;
  EXPECT_NE(o.out.find("\n" + testnet::kOperator.At(10, 1) + ":443,"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("\n" + testnet::kOperator.At(10, 2) + ":8443,"), std::string::npos) << o.out;
  EXPECT_EQ(o.err, "");
}

// On a terminal a batch scan keeps one status line up to date on standard
// error and blanks it before anything follows; the single-target check
// draws none, and neither does any scan whose standard error is a pipe or a
// file (every other test here).
TEST_F(OperatorProcessTest, ProgressOnlyOnATerminal) {
  VIRELLE_REQUIRE_NETNS();
  VIRELLE_SKIP_FOR_WINDOWS_PROGRAM("under Wine a Linux terminal is no Windows console");
  struct Case {
    const char* name;
    std::string args;
    bool progress;
  };
  const Case cases[] = {
      {"a batch scan", "-feasible-only -allow-private " + testnet::kOperator.At(9, 0) + "/28", true},
      {"a single-target check", "-feasible-only -allow-private -sni probe.test " + testnet::kOperator.At(9, 1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // script runs the program on a new terminal and copies what it showed.
    Outcome o = testing::RunChild(
        {.argv = {"script", "-qec", testing::ScannerPath() + " " + c.args, "/dev/null"}});
    EXPECT_EQ(o.status, 0) << o;
    const std::string& screen = o.out;
    if (!c.progress) {
      EXPECT_EQ(screen, "no results\r\n");
      continue;
    }
    // Refused at once, the scan may end before the first drawing; whatever
    // was drawn is blanked, and the summary takes its place.
    const std::regex drawnThenSummary(
        "(\r  probes \\d+/16 [^\r]*)*(\r +\r)?16 probes in \\d+ s: 0 handshakes, 0 feasible\r\n"
        "  no handshake: 16 refused\r\nno results\r\n");
    EXPECT_TRUE(std::regex_match(screen, drawnThenSummary)) << screen;
    const size_t last = screen.rfind("\r  probes ");
    if (last == std::string::npos) continue;
    const size_t lineEnd = screen.find('\r', last + 1);
    ASSERT_NE(lineEnd, std::string::npos) << screen;
    const std::string drawn = screen.substr(last + 1, lineEnd - last - 1);
    const size_t columns = platform::CountRunes(drawn.substr(0, drawn.find_last_not_of(' ') + 1));
    EXPECT_EQ(screen.substr(lineEnd, columns + 2), "\r" + std::string(columns, ' ') + "\r") << screen;
  }
}

// A certificate's text reaches a terminal only made inert: the CSV that a
// pipe receives byte for byte shows its controls as the table does on a
// terminal. A completed handshake never leaves LAT(ms) empty there.
TEST_F(OperatorProcessTest, NoCertificateTakesOverTheTerminal) {
  VIRELLE_REQUIRE_NETNS();
  VIRELLE_SKIP_FOR_WINDOWS_PROGRAM("under Wine a Linux terminal is no Windows console");
  const std::string evil = "\x1b]0;OWNED\x07\x1b[2J\x1b[31mevil";
  auto cred = testing::TestPKI::Get().Issue({.commonName = evil, .dnsNames = {"evil.test"}});
  auto server = testing::TLSServer::Start({.address = testnet::kOperator.At(40, 1), .port = 443}, cred);
  ASSERT_TRUE(server.ok()) << server.error().message();
  const std::string args = "-allow-private -output csv " + testnet::kOperator.At(40, 1);
  const testing::Environment env = {.set = {{"SSL_CERT_FILE", testing::TestPKI::Get().trustFile()}}};

  Outcome piped = testing::RunChild(
      {.argv = testing::ScannerArgv({"-allow-private", "-output", "csv", testnet::kOperator.At(40, 1)}), .env = env});
  EXPECT_EQ(piped.status, 0) << piped;
  EXPECT_NE(piped.out.find("," + evil + ","), std::string::npos) << piped.out;

  Outcome shown = testing::RunChild({.argv = {"script", "-qec", testing::ScannerPath() + " " + args, "/dev/null"},
                                     .env = env});
  EXPECT_EQ(shown.status, 0) << shown;
  EXPECT_EQ(shown.out.find('\x1b'), std::string::npos) << shown.out;
  EXPECT_EQ(shown.out.find('\x07'), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find(",\\x1b]0;OWNED\\a\\x1b[2J\\x1b[31mevil,"), std::string::npos) << shown.out;

  Outcome table = testing::RunChild(
      {.argv = {"script", "-qec", testing::ScannerPath() + " -allow-private " + testnet::kOperator.At(40, 1),
                "/dev/null"},
       .env = env});
  EXPECT_EQ(table.status, 0) << table;
  const std::regex row("✗  +evil\\.test:443 .* 1\\.3  +h2  +X25519 +true  +CDN  +(<1|\\d+) +CDN/indirect");
  EXPECT_TRUE(std::regex_search(table.out, row)) << table.out;
}

// The usage text's last lines say which TLS library the program runs on and
// whether it offers the hybrid group; a build without it says once, before
// an -inspect scan, why the browser-like group stays unknown.
TEST_F(OperatorProcessTest, TheBuildSaysWhatItsTLSLibraryOffers) {
  VIRELLE_REQUIRE_NETNS();
  Outcome help = scan("-help");
  EXPECT_EQ(help.status, 0) << help;
  std::smatch build;
  ASSERT_TRUE(std::regex_search(help.err, build,
                                std::regex("\nBUILD\n  TLS library (OpenSSL [0-9.]+); X25519MLKEM768 (offered|not offered "
                                           "\\(the release binary offers it\\))\n$")))
      << help.err;
  const bool offered = build[2].str() == "offered";
  Outcome o = scan("-inspect -feasible-only -allow-private " + testnet::kOperator.At(30, 1));
  EXPECT_EQ(o.status, 0) << o;
  const std::string notice = "notice: this build's TLS library (" + build[1].str() +
                             ") cannot offer X25519MLKEM768; the browser-like group is unknown (use the release binary)\n";
  EXPECT_EQ(o.err, (offered ? "" : notice) + "no results\n");
  // Without -inspect not a word of it.
  EXPECT_EQ(scan("-feasible-only -allow-private " + testnet::kOperator.At(30, 1)).err, "no results\n");
}

// Over an address that accepts and never speaks, no probe finishes for the
// whole discovery timeout; the status line still moves on with the elapsed
// time, never promises "0:00 left" while the probe waits, and the summary
// stays on the terminal after the scan.
TEST_F(OperatorProcessTest, StatusLineMovesWhileNoProbeFinishes) {
  VIRELLE_REQUIRE_NETNS();
  VIRELLE_SKIP_FOR_WINDOWS_PROGRAM("under Wine a Linux terminal is no Windows console");
  testing::TcpListener silent = testing::TcpListener::Listen(testnet::kOperator.At(11, 1), 443);
  ASSERT_EQ(silent.error(), "");
  Outcome o = testing::RunChild({.argv = {"script", "-qec",
                                          testing::ScannerPath() + " -feasible-only -allow-private -disc-timeout 4s " +
                                              testnet::kOperator.At(11, 1),
                                          "/dev/null"}});
  EXPECT_EQ(o.status, 0) << o;
  const std::string& screen = o.out;
  std::vector<std::string> waiting;  // the drawings while the probe waited
  const std::regex drawing("\r  probes 0/1 · 0 feasible · -/s · (\\d+:\\d\\d) elapsed · (\\d+:\\d\\d) left *");
  for (size_t at = screen.find("\r  probes "); at != std::string::npos; at = screen.find("\r  probes ", at + 1)) {
    const size_t end = screen.find('\r', at + 1);
    const std::string line = screen.substr(at, end == std::string::npos ? end : end - at);
    // A drawing between the probe's end and the scan's shows it finished.
    if (line.starts_with("\r  probes 1/1 ")) continue;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, drawing)) << line;
    EXPECT_NE(m[2].str(), "0:00") << line;
    waiting.push_back(m[1].str());
  }
  // Four seconds of waiting: the elapsed time must have moved on between
  // drawings, with no probe finished in between.
  ASSERT_GE(waiting.size(), 2u) << screen;
  EXPECT_NE(waiting.front(), waiting.back()) << screen;
  EXPECT_TRUE(std::regex_search(screen, std::regex("\r +\r1 probe in \\d+ s: 0 handshakes, 0 feasible\r\n"
                                                 "  no handshake: 1 silent\r\nno results\r\n$")))
      << screen;
}

// On a narrow terminal every drawing of the status line fits in its width,
// so redraws overwrite one line instead of filling the screen.
TEST_F(OperatorProcessTest, StatusLineFitsANarrowTerminal) {
  VIRELLE_REQUIRE_NETNS();
  VIRELLE_SKIP_FOR_WINDOWS_PROGRAM("under Wine a Linux terminal is no Windows console");
  testing::TcpListener silent = testing::TcpListener::Listen(testnet::kOperator.At(11, 2), 443);
  ASSERT_EQ(silent.error(), "");
  Outcome o = onTerminal("-feasible-only -allow-private -disc-timeout 2s -rate 50 " + testnet::kOperator.At(11, 2), 50);
  EXPECT_EQ(o.status, 0) << o;
  int drawings = 0;
  for (size_t at = o.out.find("\r  probes "); at != std::string::npos; at = o.out.find("\r  probes ", at + 1)) {
    const size_t end = o.out.find('\r', at + 1);
    const std::string line = o.out.substr(at + 1, end == std::string::npos ? end : end - at - 1);
    EXPECT_LT(platform::CountRunes(line), 50u) << line;
    ++drawings;
  }
  EXPECT_GE(drawings, 1) << o.out;
}

// Servers that accept and then say nothing keep four probes waiting for a
// 30 s timeout; the fifth target refuses at once. With four probes at a time
// the refused one must finish before the fourth silent server is reached, so
// once all four have connected, exactly one probe has finished. Then an
// interrupt ends the scan at once with that one row in the chosen format, the
// count on standard error and the signal's status; a second interrupt ends
// the program with nothing more.
TEST_F(OperatorProcessTest, InterruptKeepsWhatWasFound) {
  VIRELLE_REQUIRE_NETNS();
  struct Case {
    const char* name;
    int sig;
    int signals;
    std::string format;
    int status;
    std::string out;
    std::string err;
  };
  const std::string csvHeader =
      "target,host,ip,port,feasible,directIP,tlsVersion,alpn,curveID,certValid,certChainValid,certSubject,"
      "certIssuer,notAfter,serverNames,latencyMs,reason\n";
  const std::string refused = testnet::kOperator.At(8, 9);
  const std::string refusedRow = refused + ":443," + refused + "," + refused +
                                 ",443,false,false,,,,false,false,,,,,0,"
                                 "connection failed: dial tcp " + refused + ":443: connect: connection refused\n";
  const Case cases[] = {
      {"Ctrl-C", SIGINT, 1, "csv", 130, csvHeader + refusedRow, "interrupted: 1 of 5 probes finished\n"},
      {"a termination request", SIGTERM, 1, "csv", 143, csvHeader + refusedRow,
       "interrupted: 1 of 5 probes finished\n"},
      {"Ctrl-C twice", SIGINT, 2, "csv", 130, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Windows has no termination request a program can catch (closing its
    // console comes nearest), and Wine turns none into one; Ctrl-C it has.
    if (c.sig == SIGTERM && testing::ScannerIsWindowsProgram()) continue;
    std::vector<testing::TcpListener> silent;
    std::vector<std::string> args = {"-allow-private", "-concurrency", "4",   "-disc-timeout",
                                     "30s",            "-output",      c.format, testnet::kOperator.At(8, 9)};
    for (int i = 1; i <= 4; ++i) {
      silent.push_back(testing::TcpListener::Listen(testnet::kOperator.At(8, i), 443));
      ASSERT_EQ(silent.back().error(), "");
      args.push_back(testnet::kOperator.At(8, i));
    }
    testing::Environment env;
#if defined(__SANITIZE_THREAD__)
    // The second interrupt ends the program while its workers are ending,
    // on purpose without joining them; ThreadSanitizer would report each
    // one that ended unjoined and fail the program.
    if (c.signals == 2) {
      const char* options = std::getenv("TSAN_OPTIONS");
      env.set["TSAN_OPTIONS"] = std::string(options ? options : "") + ":report_thread_leaks=0";
    }
#endif
    auto child = testing::ChildProcess::Start({.argv = testing::ScannerArgv(args), .env = env});
    ASSERT_TRUE(child.ok()) << child.error().message();
    std::vector<testing::UniqueFd> held;
    for (const testing::TcpListener& listener : silent) {
      held.push_back(listener.Accept(20000));
      EXPECT_TRUE(held.back().valid()) << "a probe never reached " << listener.ip();
    }
    for (int i = 0; i < c.signals; ++i) ::kill((*child)->pid(), c.sig);
    Outcome o = (*child)->Wait();
    EXPECT_TRUE(o.exited) << o;
    EXPECT_EQ(o.status, c.status) << o;
    if (c.signals == 1) {
      EXPECT_EQ(o.out, c.out);
      EXPECT_EQ(o.err, c.err);
    }
  }
}

// On a terminal narrower than the table the rows fit in its width, each
// reason whole on a line under its row; a wide terminal gets the table a
// pipe gets, with the reason cut at 60 characters.
TEST_F(OperatorProcessTest, TheTableFitsTheTerminal) {
  VIRELLE_REQUIRE_NETNS();
  VIRELLE_SKIP_FOR_WINDOWS_PROGRAM("under Wine a Linux terminal is no Windows console");
  auto cred = testing::TestPKI::Get().Issue({.commonName = "wide.test", .dnsNames = {"wide.test"}});
  auto server = testing::TLSServer::Start({.address = testnet::kOperator.At(70, 1), .port = 443}, cred);
  ASSERT_TRUE(server.ok()) << server.error().message();
  const testing::Environment env = {.set = {{"SSL_CERT_FILE", testing::TestPKI::Get().trustFile()}}};
  const std::string refused =
      "connection failed: dial tcp " + testnet::kOperator.At(70, 2) + ":443: connect: connection refused";
  auto shown = [&](int columns) {
    return testing::RunChild(
        {.argv = {"script", "-qec",
                  "stty cols " + std::to_string(columns) + " rows 50; " + testing::ScannerPath() + " -allow-private " +
                      testnet::kOperator.At(70, 1) + " " + testnet::kOperator.At(70, 2),
                  "/dev/null"},
         .env = env});
  };
  Outcome narrow = shown(80);
  EXPECT_EQ(narrow.status, 0) << narrow;
  const size_t header = narrow.out.find("OK  TARGET ");
  ASSERT_NE(header, std::string::npos) << narrow.out;
  const std::string table = narrow.out.substr(header);
  for (size_t at = 0; at < table.size();) {
    const size_t end = table.find("\r\n", at);
    ASSERT_NE(end, std::string::npos) << table;
    EXPECT_LT(platform::CountRunes(table.substr(at, end - at)), 80u) << table.substr(at, end - at);
    at = end + 2;
  }
  EXPECT_EQ(table.find("REASON"), std::string::npos) << table;
  EXPECT_NE(table.find(testnet::kOperator.At(70, 2) + "                     false  CDN  \r\n    " + refused + "\r\n"),
            std::string::npos)
      << table;
  EXPECT_TRUE(std::regex_search(table, std::regex("\r\n✗   wide\\.test:443 +127\\.64\\.70\\.1 +1\\.3  h2    X25519  true   CDN  "
                                                  "(<1|\\d+)\r\n    CDN/indirect: wide\\.test does not resolve to 127\\.64\\.70\\.1\r\n")))
      << table;

  Outcome wide = shown(250);
  EXPECT_EQ(wide.status, 0) << wide;
  EXPECT_NE(wide.out.find("  REASON\r\n"), std::string::npos) << wide.out;
  EXPECT_NE(wide.out.find(refused.substr(0, 57) + "...\r\n"), std::string::npos) << wide.out;
}

// The time left counts what sets the pace: under -rate the starts still to
// come, with -inspect the further handshakes after the probes. A drawing's
// elapsed time (rounded down) and time left (rounded up) add up to no less
// than the time the scan, or its inspection, takes at the least, less a
// second: 16 starts at 5 a second take 3 s; a site that answers every
// connection after 0.3 s, with four other names, takes 3 s for its ten
// further handshakes, one after another.
TEST_F(OperatorProcessTest, TheTimeLeftFollowsTheRateAndTheInspection) {
  VIRELLE_REQUIRE_NETNS();
  VIRELLE_SKIP_FOR_WINDOWS_PROGRAM("under Wine a Linux terminal is no Windows console");
  auto cred = testing::TestPKI::Get().Issue(
      {.commonName = "slow.test", .dnsNames = {"slow.test", "a.slow.test", "b.slow.test", "c.slow.test", "d.slow.test"}});
  auto slow =
      testing::TLSServer::Start({.address = testnet::kOperator.At(61, 1), .port = 443, .handshakeDelay = 300ms}, cred);
  ASSERT_TRUE(slow.ok()) << slow.error().message();
  struct Case {
    const char* name;
    std::string args;
    bool inspecting;  // the drawings checked are those of the inspection
    int atLeast;      // seconds the scan or the inspection takes at the least, less one
  };
  const Case cases[] = {
      {"-rate", "-feasible-only -allow-private -rate 5 " + testnet::kOperator.At(60, 0) + "/28", false, 2},
      {"-inspect", "-feasible-only -allow-private -disc-timeout 2s -inspect " + testnet::kOperator.At(61, 1), true, 2},
  };
  const std::regex drawing("\r  probes (\\d+)/(\\d+) [^\r]* (\\d+):(\\d\\d) elapsed · (\\d+):(\\d\\d) left([^\r]*)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = onTerminal(c.args);
    EXPECT_EQ(o.status, 0) << o;
    int drawings = 0;
    int start = -1;  // the elapsed time of the first drawing checked
    for (auto it = std::sregex_iterator(o.out.begin(), o.out.end(), drawing); it != std::sregex_iterator(); ++it) {
      const std::smatch& m = *it;
      const bool inspecting = m[7].str().find("inspecting") != std::string::npos;
      if (inspecting != c.inspecting || (m[1] == m[2] && !inspecting)) continue;
      const int elapsed = std::stoi(m[3]) * 60 + std::stoi(m[4]);
      const int left = std::stoi(m[5]) * 60 + std::stoi(m[6]);
      if (start < 0) start = c.inspecting ? elapsed : 0;
      EXPECT_GE(elapsed + left, start + c.atLeast) << m[0];
      ++drawings;
    }
    EXPECT_GE(drawings, 2) << o.out;
  }
}

// The summary on a terminal says why the probes without a handshake gave
// nothing, one count per cause; range addresses refused as private, which
// leave no row, earn a notice wherever standard error goes.
TEST_F(OperatorProcessTest, TheSummarySaysWhyTheRestGaveNothing) {
  VIRELLE_REQUIRE_NETNS();
  VIRELLE_SKIP_FOR_WINDOWS_PROGRAM("under Wine a Linux terminal is no Windows console");
  testing::TcpListener silent = testing::TcpListener::Listen(testnet::kOperator.At(50, 1), 443);
  ASSERT_EQ(silent.error(), "");
  auto cred = testing::TestPKI::Get().Issue({.commonName = "good.test", .dnsNames = {"good.test"}});
  auto closing = testing::TLSServer::Start(
      {.address = testnet::kOperator.At(50, 3), .port = 443, .mode = testing::ServerMode::kClose}, cred);
  auto named =
      testing::TLSServer::Start({.address = testnet::kOperator.At(50, 4), .port = 443, .requireName = true}, cred);
  auto good = testing::TLSServer::Start({.address = testnet::kOperator.At(50, 5), .port = 443}, cred);
  ASSERT_TRUE(closing.ok() && named.ok() && good.ok());
  const std::string exclude = write(testnet::kOperator.At(50, 6) + "\n");
  const std::string privateNotice =
      "notice: 4 addresses of the ranges were refused as private or internal (use -allow-private to probe them)\n";
  struct Case {
    const char* name;
    std::string args;
    std::string summary;  // the summary's lines on the terminal, with the terminal's line ends
    std::string err;      // standard error as a pipe
  };
  const Case cases[] = {
      {"one of each cause",
       "-feasible-only -allow-private -disc-timeout 1s -exclude " + exclude + " " + testnet::kOperator.At(50, 1) + " " +
           testnet::kOperator.At(50, 2) + " " + testnet::kOperator.At(50, 3) + " " + testnet::kOperator.At(50, 4) +
           " " + testnet::kOperator.At(50, 5) + " " + testnet::kOperator.At(50, 6),
       "6 probes in \\d+ s: 1 handshake, 0 feasible\r\n"
       "  no handshake: 1 silent, 1 refused, 1 TLS failed, 1 refused without a name \\(they may serve names the "
       "scanner cannot guess; retry those with their names\\), 1 excluded\r\n"
       "no results\r\n",
       "no results\n"},
      {"a private range", "192.168.1.0/30",
       "4 probes in \\d+ s: 0 handshakes, 0 feasible\r\n  no handshake: 4 blocked as private\r\n"
       "no results\r\nnotice: 4 addresses of the ranges were refused as private or internal \\(use -allow-private "
       "to probe them\\)\r\n",
       "no results\n" + privateNotice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome shown = onTerminal(c.args);
    EXPECT_EQ(shown.status, 0) << shown;
    EXPECT_TRUE(std::regex_search(shown.out, std::regex("(^|\r)" + c.summary + "$"))) << shown.out;
    Outcome piped = scan(c.args);
    EXPECT_EQ(piped.status, 0) << piped;
    EXPECT_EQ(piped.out, "");
    EXPECT_EQ(piped.err, c.err);
  }
}

// A trust variable that is set but gives no certificate earns one warning
// before the scan, naming it, its value and why; the advice to set
// SSL_CERT_FILE is not given when it is set. Runs that probe nothing stay
// quiet, whatever the variables say.
TEST_F(OperatorProcessTest, TrustVariablesThatGiveNoCertificateAreNamed) {
  VIRELLE_REQUIRE_NETNS();
  const std::string missing = dir_ + "/no-such-ca.pem";
  const std::string noCertificate = write("not a certificate\n");
  const std::string unhashed = dir_ + "/unhashed";
  std::filesystem::create_directories(unhashed);
  std::ofstream(unhashed + "/ca.pem") << "not a certificate either\n";
  const std::string good = testing::TestPKI::Get().trustFile();
  auto warning = [](const std::string& variable, const std::string& value, const std::string& why) {
    return "warning: " + variable + " is set to \"" + value + "\", which " + why +
           "; no trusted root certificate comes from it\n";
  };
  struct Case {
    const char* what;
    std::map<std::string, std::string> set;
    std::vector<std::string> unset;
    std::string args;
    std::string err;  // before "no results"
  };
  const std::string scanArgs = "-feasible-only -allow-private " + testnet::kOperator.At(30, 1);
  const Case cases[] = {
      {"a file that does not exist", {{"SSL_CERT_FILE", missing}}, {"SSL_CERT_DIR"}, scanArgs,
       warning("SSL_CERT_FILE", missing, "does not exist")},
      {"a file without a certificate", {{"SSL_CERT_FILE", noCertificate}}, {"SSL_CERT_DIR"}, scanArgs,
       warning("SSL_CERT_FILE", noCertificate, "holds no certificate")},
      {"a directory that does not exist", {{"SSL_CERT_FILE", good}, {"SSL_CERT_DIR", missing}}, {}, scanArgs,
       warning("SSL_CERT_DIR", missing, "does not exist")},
      {"a directory without a hashed certificate, and no file", {{"SSL_CERT_FILE", missing}, {"SSL_CERT_DIR", unhashed}},
       {}, scanArgs,
       warning("SSL_CERT_FILE", missing, "does not exist") + warning("SSL_CERT_DIR", unhashed, "holds no certificate")},
      // An empty directory is how one keeps the system's directories out.
      {"an empty directory beside a file that gives one", {{"SSL_CERT_FILE", good}, {"SSL_CERT_DIR", unhashed}}, {},
       scanArgs, ""},
      {"both wrong", {{"SSL_CERT_FILE", noCertificate}, {"SSL_CERT_DIR", missing}}, {}, scanArgs,
       warning("SSL_CERT_FILE", noCertificate, "holds no certificate") +
           warning("SSL_CERT_DIR", missing, "does not exist")},
      {"a file that gives one, and no directory", {{"SSL_CERT_FILE", good}}, {"SSL_CERT_DIR"}, scanArgs, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> words;
    std::istringstream in(c.args);
    for (std::string word; in >> word;) words.push_back(word);
    Outcome o = testing::RunChild({.argv = testing::ScannerArgv(words), .env = {.set = c.set, .unset = c.unset}});
    EXPECT_EQ(o.status, 0) << o;
    EXPECT_EQ(o.err, c.err + "no results\n");
    // The same variables, and nothing is probed: not a word about them.
    for (const std::vector<std::string>& quiet : {std::vector<std::string>{"-version"},
                                                   std::vector<std::string>{"-no-such-option"}}) {
      Outcome q = testing::RunChild({.argv = testing::ScannerArgv(quiet), .env = {.set = c.set, .unset = c.unset}});
      EXPECT_EQ(q.err.find("warning:"), std::string::npos) << q;
      EXPECT_EQ(q.out.find("warning:"), std::string::npos) << q;
    }
  }
}

}  // namespace
}  // namespace virelle::cli
