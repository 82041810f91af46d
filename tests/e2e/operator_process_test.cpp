// What the program tells the operator on standard error around a batch scan,
// run as a process inside the test namespace. Nothing listens on the
// 127.64.0.0/16 addresses used here, so every probe is refused at once.
#include <gtest/gtest.h>

#include <signal.h>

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
#include "support/tls_server.h"

namespace virelle::cli {
namespace {

using testing::Outcome;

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
    lines += "127.64." + std::to_string(3 + i / 256) + "." + std::to_string(i % 256) + "\n";
  }
  const std::string input = write(lines);
  struct Case {
    const char* name;
    std::string args;
    std::string err;
  };
  const Case cases[] = {
      {"nothing cut", "-feasible-only -allow-private 127.64.0.0/24", "no results\n"},
      {"a range larger than -max-addrs", "-feasible-only -allow-private 127.64.0.0/23",
       "no results\n"
       "notice: -max-addrs 256 took 256 of the 512 addresses of 127.64.0.0/23 (use -max-addrs 0 for all)\n"},
      {"targets after -max-total",
       "-feasible-only -allow-private -max-total 3 127.64.2.1 127.64.2.2 127.64.2.3 good.test 127.64.2.5",
       "no results\n"
       "notice: -max-total 3 reached: 2 targets were not probed, the first is good.test "
       "(use a larger -max-total to probe them)\n"},
      {"a long target file", "-feasible-only -allow-private -input " + input,
       "no results\n"
       "notice: -max-total 512 reached: 4 targets were not probed, the first is 127.64.5.0 "
       "(use a larger -max-total to probe them)\n"},
      {"both limits",
       "-feasible-only -allow-private -max-addrs 300 -max-total 400 127.64.0.0/23 127.64.6.0/23 good.test",
       "no results\n"
       "notice: -max-addrs 300 took 300 addresses from each of 2 ranges, the first is 127.64.0.0/23 with 512 "
       "(use -max-addrs 0 for all)\n"
       "notice: -max-total 400 reached: only 100 of the 300 addresses of 127.64.6.0/23 were probed, and "
       "1 target was not probed: good.test (use a larger -max-total to probe them)\n"},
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
                                 .in = testing::Input::Bytes("# two targets\n127.64.10.1\n\n127.64.10.2:8443\n")});
  EXPECT_EQ(o.status, 0) << o;
  EXPECT_NE(o.out.find("\n127.64.10.1:443,"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("\n127.64.10.2:8443,"), std::string::npos) << o.out;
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
      {"a batch scan", "-feasible-only -allow-private 127.64.9.0/28", true},
      {"a single-target check", "-feasible-only -allow-private -sni probe.test 127.64.9.1", false},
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
        "(\r  probes \\d+/16 [^\r]*)*(\r +\r)?16 probes in \\d+ s: 0 handshakes, 0 feasible\r\nno results\r\n");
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
  auto server = testing::TLSServer::Start({.address = "127.64.40.1", .port = 443}, cred);
  ASSERT_TRUE(server.ok()) << server.error().message();
  const std::string args = "-allow-private -output csv 127.64.40.1";
  const testing::Environment env = {.set = {{"SSL_CERT_FILE", testing::TestPKI::Get().trustFile()}}};

  Outcome piped = testing::RunChild({.argv = testing::ScannerArgv({"-allow-private", "-output", "csv", "127.64.40.1"}),
                                     .env = env});
  EXPECT_EQ(piped.status, 0) << piped;
  EXPECT_NE(piped.out.find("," + evil + ","), std::string::npos) << piped.out;

  Outcome shown = testing::RunChild({.argv = {"script", "-qec", testing::ScannerPath() + " " + args, "/dev/null"},
                                     .env = env});
  EXPECT_EQ(shown.status, 0) << shown;
  EXPECT_EQ(shown.out.find('\x1b'), std::string::npos) << shown.out;
  EXPECT_EQ(shown.out.find('\x07'), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find(",\\x1b]0;OWNED\\a\\x1b[2J\\x1b[31mevil,"), std::string::npos) << shown.out;

  Outcome table = testing::RunChild(
      {.argv = {"script", "-qec", testing::ScannerPath() + " -allow-private 127.64.40.1", "/dev/null"}, .env = env});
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
  Outcome o = scan("-inspect -feasible-only -allow-private 127.64.30.1");
  EXPECT_EQ(o.status, 0) << o;
  const std::string notice = "notice: this build's TLS library (" + build[1].str() +
                             ") cannot offer X25519MLKEM768; the browser-like group is unknown (use the release binary)\n";
  EXPECT_EQ(o.err, (offered ? "" : notice) + "no results\n");
  // Without -inspect not a word of it.
  EXPECT_EQ(scan("-feasible-only -allow-private 127.64.30.1").err, "no results\n");
}

// Over an address that accepts and never speaks, no probe finishes for the
// whole discovery timeout; the status line still moves on with the elapsed
// time, never promises "0:00 left" while the probe waits, and the summary
// stays on the terminal after the scan.
TEST_F(OperatorProcessTest, StatusLineMovesWhileNoProbeFinishes) {
  VIRELLE_REQUIRE_NETNS();
  VIRELLE_SKIP_FOR_WINDOWS_PROGRAM("under Wine a Linux terminal is no Windows console");
  testing::TcpListener silent = testing::TcpListener::Listen("127.64.11.1", 443);
  ASSERT_EQ(silent.error(), "");
  Outcome o = testing::RunChild({.argv = {"script", "-qec",
                                          testing::ScannerPath() +
                                              " -feasible-only -allow-private -disc-timeout 4s 127.64.11.1",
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
  EXPECT_TRUE(std::regex_search(screen, std::regex("\r +\r1 probe in \\d+ s: 0 handshakes, 0 feasible\r\nno results\r\n$")))
      << screen;
}

// On a narrow terminal every drawing of the status line fits in its width,
// so redraws overwrite one line instead of filling the screen.
TEST_F(OperatorProcessTest, StatusLineFitsANarrowTerminal) {
  VIRELLE_REQUIRE_NETNS();
  VIRELLE_SKIP_FOR_WINDOWS_PROGRAM("under Wine a Linux terminal is no Windows console");
  testing::TcpListener silent = testing::TcpListener::Listen("127.64.11.2", 443);
  ASSERT_EQ(silent.error(), "");
  Outcome o = onTerminal("-feasible-only -allow-private -disc-timeout 2s -rate 50 127.64.11.2", 50);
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
  const std::string refusedRow =
      "127.64.8.9:443,127.64.8.9,127.64.8.9,443,false,false,,,,false,false,,,,,0,"
      "connection failed: dial tcp 127.64.8.9:443: connect: connection refused\n";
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
                                     "30s",            "-output",      c.format, "127.64.8.9"};
    for (int i = 1; i <= 4; ++i) {
      silent.push_back(testing::TcpListener::Listen("127.64.8." + std::to_string(i), 443));
      ASSERT_EQ(silent.back().error(), "");
      args.push_back("127.64.8." + std::to_string(i));
    }
    auto child = testing::ChildProcess::Start({.argv = testing::ScannerArgv(args)});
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
  const std::string scanArgs = "-feasible-only -allow-private 127.64.30.1";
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
