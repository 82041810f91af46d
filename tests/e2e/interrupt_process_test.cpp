// Ctrl-C must end a batch scan promptly whatever the scan is doing when it
// comes: starting up, dialling, waiting for a handshake, verifying a chain,
// looking up a name, or printing. Each run below is interrupted at another
// point of its life; the probes that would hold it wait two minutes, so a
// run that missed the interrupt outlives its one-minute deadline and fails
// with what it printed. No run is timed beyond that. A run started with
// SIGINT ignored keeps ignoring it, and a termination request ends it.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/program.h"
#include "support/child_process.h"
#include "support/netns.h"
#include "support/scratch_dir.h"
#include "support/tcp_listener.h"
#include "support/test_pki.h"
#include "support/testnet.h"
#include "support/tls_server.h"

namespace virelle::cli {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::Outcome;
using testing::TLSServer;

class InterruptProcessTest : public testing::ScratchDirTest {};

TEST_F(InterruptProcessTest, EndsPromptlyAtEveryPointOfAScan) {
  VIRELLE_REQUIRE_NETNS();
  VIRELLE_SKIP_FOR_WINDOWS_PROGRAM("an interrupt at any moment of Wine's own start-up tests Wine, not the program");
  const testing::TestPKI& pki = testing::TestPKI::Get();
  // A site that completes its handshake (its chain is verified, and its name
  // looked up, since it is reached by address), one that answers after a
  // delay, an address whose connect hangs, and one that accepts and never
  // speaks.
  auto site = TLSServer::Start({.address = testnet::kInterrupt.At(20, 1), .port = 443},
                               pki.Issue({.commonName = testnet::kE2eSite, .dnsNames = {testnet::kE2eSite}}));
  ASSERT_TRUE(site.ok()) << site.error().message();
  auto slow = TLSServer::Start({.address = testnet::kInterrupt.At(20, 4), .port = 443, .handshakeDelay = 300ms},
                               pki.Issue({.commonName = "slow.test", .dnsNames = {"slow.test"}}));
  ASSERT_TRUE(slow.ok()) << slow.error().message();
  testing::TcpListener hanging = testing::TcpListener::Hanging(testnet::kInterrupt.At(20, 2), 443);
  ASSERT_EQ(hanging.error(), "");
  testing::TcpListener silent = testing::TcpListener::Listen(testnet::kInterrupt.At(20, 3), 443);
  ASSERT_EQ(silent.error(), "");

  // Then 300 addresses that refuse at once, each a row to print, and a name
  // the hosts file does not know (a lookup).
  std::string held = testnet::kInterrupt.At(20, 1) + "\n" + testnet::kInterrupt.At(20, 4) + "\n" +
                     testnet::kInterrupt.At(20, 2) + "\n" + testnet::kInterrupt.At(20, 3) +
                     "\nunknown-interrupt.test\n";
  std::string quick = testnet::kInterrupt.At(20, 1) + "\n";
  for (int i = 0; i < 300; ++i) {
    const std::string address = testnet::kInterrupt.At(21 + i / 200, i % 200 + 1) + "\n";
    held += address;
    quick += address;
  }
  const std::string heldFile = write(held);
  const std::string quickFile = write(quick);

  struct Case {
    std::string name;
    const std::string* targets;
    std::function<bool()> ready;  // the point to interrupt at has come
    std::chrono::milliseconds delay;
  };
  auto always = [] { return true; };
  std::vector<Case> cases;
  for (int ms : {0, 1, 3, 10, 30, 60, 100, 200, 400, 800}) {
    cases.push_back({"after " + std::to_string(ms) + " ms", &heldFile, always, std::chrono::milliseconds(ms)});
  }
  const int64_t siteBefore = (*site)->handshakes();
  const int64_t slowBefore = (*slow)->accepted();
  cases.push_back({"once the site has completed a handshake (verification, lookup)", &heldFile,
                   [&] { return (*site)->handshakes() > siteBefore; }, 0ms});
  cases.push_back({"while a handshake is delayed", &heldFile, [&] { return (*slow)->accepted() > slowBefore; }, 0ms});
  cases.push_back({"while a server says nothing", &heldFile, [&] { return silent.HasPending(); }, 0ms});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The silent listener's earlier connection is gone with its run.
    while (silent.HasPending()) silent.Accept(0);
    auto child = ChildProcess::Start(
        {.argv = testing::ScannerArgv({"-allow-private", "-concurrency", "3", "-timeout", "120s", "-disc-timeout",
                                       "120s", "-output", "csv", "-input", *c.targets}),
         .env = {.set = {{"SSL_CERT_FILE", pki.trustFile()}}},
         .deadline = 60s});
    ASSERT_TRUE(child.ok()) << child.error().message();
    ASSERT_TRUE((*child)->ReadUntil(c.ready, 30s)) << "the point never came";
    std::this_thread::sleep_for(c.delay);
    ::kill((*child)->pid(), SIGINT);
    Outcome o = (*child)->Wait();
    ASSERT_FALSE(o.timedOut) << "the interrupt went unheard: " << o;
    if (!o.exited) {
      // Before the program takes the interrupt over, Ctrl-C ends it at once.
      EXPECT_EQ(o.signal, SIGINT) << o;
      continue;
    }
    EXPECT_EQ(o.status, 130) << o;
    EXPECT_TRUE(o.err.ends_with(" of 305 probes finished\n")) << o;
  }

  // Started as a shell without job control starts `scan &`, with SIGINT
  // ignored: it stays ignored, as for any program, so such a run looks deaf
  // to it, and a termination request still ends the scan with its rows.
  // A scan that took the SIGINT would see two interrupts and end at the
  // second at once, without its rows and the interrupted line.
  {
    SCOPED_TRACE("started with SIGINT ignored");
    while (silent.HasPending()) silent.Accept(0);
    std::vector<std::string> argv = {"/bin/sh", "-c", "trap '' INT; exec \"$@\"", "sh"};
    for (std::string& arg : testing::ScannerArgv({"-allow-private", "-concurrency", "3", "-timeout", "120s",
                                                  "-disc-timeout", "120s", "-output", "csv", "-input", heldFile})) {
      argv.push_back(std::move(arg));
    }
    auto child = ChildProcess::Start(
        {.argv = argv, .env = {.set = {{"SSL_CERT_FILE", pki.trustFile()}}}, .deadline = 60s});
    ASSERT_TRUE(child.ok()) << child.error().message();
    ASSERT_TRUE((*child)->ReadUntil([&] { return silent.HasPending(); }, 30s)) << "the point never came";
    ::kill((*child)->pid(), SIGINT);
    ::kill((*child)->pid(), SIGTERM);
    Outcome o = (*child)->Wait();
    ASSERT_FALSE(o.timedOut) << "the termination request went unheard: " << o;
    EXPECT_TRUE(o.exited) << o;
    EXPECT_EQ(o.status, 143) << o;
    EXPECT_TRUE(o.err.ends_with(" of 305 probes finished\n")) << o;
  }

  // Interrupted while printing: the scan is over, so the rows all come out,
  // and the run ends with the status of a finished scan; or, once the
  // program has handed Ctrl-C back on its way out, by the signal.
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE("while printing, attempt " + std::to_string(attempt));
    auto child = ChildProcess::Start(
        {.argv = testing::ScannerArgv({"-allow-private", "-output", "csv", "-input", quickFile}),
         .env = {.set = {{"SSL_CERT_FILE", pki.trustFile()}}},
         .deadline = 60s});
    ASSERT_TRUE(child.ok()) << child.error().message();
    ASSERT_TRUE((*child)->ReadUntil([&] { return !(*child)->out().empty(); }, 30s));
    ::kill((*child)->pid(), SIGINT);
    Outcome o = (*child)->Wait();
    ASSERT_FALSE(o.timedOut) << o;
    if (o.exited) {
      EXPECT_EQ(o.status, 0) << o;
    } else {
      EXPECT_EQ(o.signal, SIGINT) << o;
    }
  }
}

// A server that never stops sending records the client must take (HelloRequests
// before its ServerHello, session tickets after the handshake) keeps the
// TLS library reading for as long as data comes; Ctrl-C must end the scan
// all the same, in the probe's handshake, in the inspection's request on the
// probe's connection and in its further handshakes.
TEST_F(InterruptProcessTest, EndsPromptlyWhileAServerFloodsIt) {
  VIRELLE_REQUIRE_NETNS();
  const testing::TestPKI& pki = testing::TestPKI::Get();
  const testing::Credential cred = pki.Issue({.commonName = "e2e-flood.test", .dnsNames = {"e2e-flood.test"}});
  auto hellos = TLSServer::Start(
      {.address = testnet::kInterrupt.At(30, 1), .port = 443, .mode = testing::ServerMode::kHelloRequestFlood}, cred);
  ASSERT_TRUE(hellos.ok()) << hellos.error().message();
  auto tickets = TLSServer::Start({.address = testnet::kInterrupt.At(30, 2), .port = 443, .floodTickets = true}, cred);
  ASSERT_TRUE(tickets.ok()) << tickets.error().message();
  auto laterHellos = TLSServer::Start(
      {.address = testnet::kInterrupt.At(30, 3), .port = 443, .laterMode = testing::ServerMode::kHelloRequestFlood},
      cred);
  ASSERT_TRUE(laterHellos.ok()) << laterHellos.error().message();

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::function<bool()> ready;
  };
  const int64_t hellosBefore = (*hellos)->accepted();
  const int64_t ticketsBefore = (*tickets)->handshakes();
  const int64_t laterBefore = (*laterHellos)->accepted();
  const Case cases[] = {
      {"HelloRequests in the probe's handshake", {testnet::kInterrupt.At(30, 1)},
       [&] { return (*hellos)->accepted() > hellosBefore; }},
      {"tickets while the inspection reads the front page", {"-inspect", testnet::kInterrupt.At(30, 2)},
       [&] { return (*tickets)->handshakes() > ticketsBefore; }},
      {"HelloRequests in a further handshake of the inspection", {"-inspect", testnet::kInterrupt.At(30, 3)},
       [&] { return (*laterHellos)->accepted() > laterBefore + 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-allow-private", "-timeout", "120s", "-output", "csv"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto child = ChildProcess::Start({.argv = testing::ScannerArgv(args),
                                      .env = {.set = {{"SSL_CERT_FILE", pki.trustFile()}}},
                                      .deadline = 60s});
    ASSERT_TRUE(child.ok()) << child.error().message();
    ASSERT_TRUE((*child)->ReadUntil(c.ready, 30s)) << "the point never came";
    // Well inside the flood, past the program's start-up.
    std::this_thread::sleep_for(200ms);
    ::kill((*child)->pid(), SIGINT);
    Outcome o = (*child)->Wait();
    ASSERT_FALSE(o.timedOut) << "the interrupt went unheard: " << o;
    EXPECT_TRUE(o.exited) << o;
    EXPECT_EQ(o.status, 130) << o;
    EXPECT_TRUE(o.err.ends_with(" of 1 probes finished\n")) << o;
  }
}

}  // namespace
}  // namespace virelle::cli
