// Output faults of the real program during real scans: its standard output
// not open at all, on a full device (/dev/full), or a pipe whose reader takes
// one byte and leaves (like `| head -c1`). Every case must end with one
// "error: ..." line on standard error and status 1, never with a signal; with
// standard error on the full device too, the status must still be 1.
//
// The child runs with SIGPIPE at its default action, as from a shell, and
// scans an in-process TLS server on 127.74.0.1 (block 127.74.0.0/16), in
// batch mode and in single-target mode.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "e2e/program.h"
#include "support/child_process.h"
#include "support/netns.h"
#include "support/test_pki.h"
#include "support/testnet.h"
#include "support/tls_server.h"

namespace virelle::cli {
namespace {

using testing::Outcome;
using testing::Output;
using testing::TestPKI;
using testing::TLSServer;

enum class Stdout {
  kNotOpen,   // descriptor 1 closed before the program starts
  kFull,      // /dev/full: every write fails with ENOSPC
  kHeadOne,   // a one-page pipe whose reader takes one byte and closes
};

const char* name(Stdout mode) {
  switch (mode) {
    case Stdout::kNotOpen: return "stdout not open";
    case Stdout::kFull: return "stdout on /dev/full";
    case Stdout::kHeadOne: return "reader stops after one byte";
  }
  return "";
}

Output stdoutFor(Stdout mode) {
  switch (mode) {
    case Stdout::kNotOpen: return Output::Closed();
    case Stdout::kFull: return Output::File("/dev/full");
    // One page: any output longer than that meets the closed reader.
    case Stdout::kHeadOne: return Output::Head(1, 4096);
  }
  return Output::Capture();
}

// Runs the program with `args` and stdin from /dev/null, its stdout as
// `mode` says and its stderr a pipe (or /dev/full when `stderrFull`).
Outcome run(const std::vector<std::string>& args, Stdout mode, bool stderrFull = false) {
  Outcome o = testing::RunChild({.argv = testing::ScannerArgv(args),
                                 .out = stdoutFor(mode),
                                 .err = stderrFull ? Output::File("/dev/full") : Output::Capture()});
  EXPECT_FALSE(o.timedOut) << "the program did not finish within its deadline";
  return o;
}

class OutputFault : public ::testing::Test {
 protected:
  void SetUp() override {
    VIRELLE_REQUIRE_NETNS();
    // Inherited by the child: the test CA becomes its trust store.
    testing::UseTestTrust();
    auto cred = TestPKI::Get().Issue({.commonName = "fault.test", .dnsNames = {"fault.test"}});
    auto server = TLSServer::Start({.address = testnet::kOutputFault.At(1)}, cred);
    ASSERT_TRUE(server.ok()) << server.error().message();
    server_ = std::move(server).value();
  }

  // A batch scan of the server by address, padded with rejected targets
  // (invalid names: no lookup, no connection) so that every format's output
  // is several pages long.
  std::vector<std::string> batchArgs(const std::string& format) const {
    std::vector<std::string> args = {"-output", format, "-allow-private", "-disc-timeout", "5s", server_->endpoint()};
    for (int i = 0; i < 100; ++i) args.push_back("bad_name_" + std::to_string(i) + ".test");
    return args;
  }

  // A single-target check of the server by name.
  std::vector<std::string> singleArgs(const std::string& format) const {
    return {"-output", format, "-allow-private", "-timeout", "5s", "-sni", "fault.test", server_->endpoint()};
  }

  std::unique_ptr<TLSServer> server_;
};

TEST_F(OutputFault, EveryStdoutFaultIsAnErrorWithStatus1) {
  struct Case {
    Stdout mode;
    bool single;
    const char* err;
  } cases[] = {
      {Stdout::kNotOpen, false, "error: write: bad file descriptor\n"},
      {Stdout::kNotOpen, true, "error: write: bad file descriptor\n"},
      {Stdout::kFull, false, "error: write: no space left on device\n"},
      {Stdout::kFull, true, "error: write: no space left on device\n"},
      // A single row fits in the pipe, so only the batch output meets the
      // departed reader for certain.
      {Stdout::kHeadOne, false, "error: write: broken pipe\n"},
  };
  for (const Case& c : cases) {
    for (const std::string format : {"table", "json", "csv"}) {
      SCOPED_TRACE(std::string(name(c.mode)) + (c.single ? ", single target, " : ", batch, ") + format);
      Outcome o = run(c.single ? singleArgs(format) : batchArgs(format), c.mode);
      ASSERT_TRUE(o.exited) << "the program died of signal " << o.signal << ": " << o;
      EXPECT_EQ(o.status, 1);
      EXPECT_EQ(o.err, c.err);
      EXPECT_EQ(o.out.size(), c.mode == Stdout::kHeadOne ? 1u : 0u);
    }
  }
  EXPECT_GT(server_->handshakes(), 0) << "the faults must come from real scans";
}

TEST_F(OutputFault, FullStdoutAndStderrStillExitsWithStatus1) {
  for (const std::string format : {"table", "json", "csv"}) {
    SCOPED_TRACE(format);
    Outcome o = run(singleArgs(format), Stdout::kFull, /*stderrFull=*/true);
    ASSERT_TRUE(o.exited) << "the program died of signal " << o.signal << ": " << o;
    EXPECT_EQ(o.status, 1);
  }
}

}  // namespace
}  // namespace virelle::cli
