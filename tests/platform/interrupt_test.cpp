// The interrupt watch: the first interrupt fires the wake-up and sets the
// exit status that reports it; the handlers are gone with the watch.
// Test labels: posix
#include "platform/os/interrupt.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "platform/base/context.h"

namespace virelle::platform {
namespace {

TEST(InterruptWatch, FirstInterruptFiresTheWakeupAndNamesTheStatus) {
  struct Case {
    int sig;
    int status;
  };
  for (const Case& c : {Case{SIGINT, 130}, Case{SIGTERM, 143}}) {
    SCOPED_TRACE(c.sig);
    struct sigaction before {};
    ASSERT_EQ(::sigaction(c.sig, nullptr, &before), 0);
    {
      ErrorOr<std::unique_ptr<InterruptWatch>> watch = InterruptWatch::Install();
      ASSERT_TRUE(watch.ok()) << watch.error().message();
      const Context ctx = Context::Background().WithWakeup((*watch)->wakeup());
      EXPECT_EQ((*watch)->ExitStatus(), 0);
      EXPECT_TRUE(ctx.err().ok());
      // The handler runs before raise returns, on this thread.
      ASSERT_EQ(::raise(c.sig), 0);
      EXPECT_TRUE((*watch)->wakeup()->Fired());
      EXPECT_EQ((*watch)->ExitStatus(), c.status);
      EXPECT_TRUE(ctx.err().Is(ErrContextCanceled()));
    }
    struct sigaction after {};
    ASSERT_EQ(::sigaction(c.sig, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
  }
}

// A process started with an interrupt ignored (a background job of a
// shell) keeps ignoring it.
TEST(InterruptWatch, AnIgnoredInterruptStaysIgnored) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &before), 0);
  {
    ErrorOr<std::unique_ptr<InterruptWatch>> watch = InterruptWatch::Install();
    ASSERT_TRUE(watch.ok());
    ASSERT_EQ(::raise(SIGINT), 0);
    EXPECT_FALSE((*watch)->wakeup()->Fired());
    EXPECT_EQ((*watch)->ExitStatus(), 0);
  }
  ASSERT_EQ(::sigaction(SIGINT, &before, nullptr), 0);
}

}  // namespace
}  // namespace virelle::platform
