#include "platform/base/context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace virelle::platform {
namespace {

using namespace std::chrono_literals;

struct AllowPrivateKey {
  using type = bool;
};
struct LabelKey {
  using type = std::string;
};
// Same value type as LabelKey, but a different key.
struct OtherLabelKey {
  using type = std::string;
};

TEST(Context, BackgroundIsLiveForever) {
  Context bg = Context::Background();
  EXPECT_TRUE(bg.err().ok());
  EXPECT_FALSE(bg.deadline().has_value());
  EXPECT_EQ(bg.Value<LabelKey>(), nullptr);
}

TEST(Context, ErrorTexts) {
  EXPECT_EQ(ErrContextCanceled().message(), "context canceled");
  EXPECT_EQ(ErrDeadlineExceeded().message(), "context deadline exceeded");
  EXPECT_FALSE(ErrContextCanceled().Is(ErrDeadlineExceeded()));
}

TEST(Context, WithTimeoutSetsTheDeadlineFromNow) {
  Clock::time_point before = Clock::now();
  Context ctx = Context::Background().WithTimeout(1h);
  Clock::time_point after = Clock::now();
  ASSERT_TRUE(ctx.deadline().has_value());
  EXPECT_GE(*ctx.deadline(), before + 1h);
  EXPECT_LE(*ctx.deadline(), after + 1h);
  EXPECT_TRUE(ctx.err().ok());
}

TEST(Context, ChildDeadlinesOnlyNarrow) {
  Context parent = Context::Background().WithTimeout(1h);
  Clock::time_point parentDeadline = *parent.deadline();

  Context longer = parent.WithTimeout(2h);
  EXPECT_EQ(*longer.deadline(), parentDeadline);
  Context later = parent.WithDeadline(parentDeadline + 1h);
  EXPECT_EQ(*later.deadline(), parentDeadline);

  Context shorter = parent.WithTimeout(1min);
  EXPECT_LT(*shorter.deadline(), parentDeadline);
  // The parent is unchanged by its children.
  EXPECT_EQ(*parent.deadline(), parentDeadline);

  // Cancel and value children inherit the deadline.
  auto [cancellable, cancel] = shorter.WithCancel();
  EXPECT_EQ(cancellable.deadline(), shorter.deadline());
  EXPECT_EQ(shorter.With<LabelKey>("x").deadline(), shorter.deadline());
}

TEST(Context, PassedDeadlineEndsTheContextAndItsChildren) {
  for (Duration timeout : {Duration(0), Duration(-1s)}) {
    SCOPED_TRACE(timeout.count());
    Context expired = Context::Background().WithTimeout(timeout);
    EXPECT_TRUE(expired.err().Is(ErrDeadlineExceeded()));
    EXPECT_TRUE(expired.WithTimeout(1h).err().Is(ErrDeadlineExceeded()));
    EXPECT_TRUE(expired.With<LabelKey>("x").err().Is(ErrDeadlineExceeded()));
  }
  Context past = Context::Background().WithDeadline(Clock::now() - 1s);
  EXPECT_EQ(past.err().message(), "context deadline exceeded");
}

// Timeouts the clock cannot add to now: the largest duration, and hours that
// pass the clock's end only from some uptime on. Each means no practical
// deadline, never one in the past; the most negative one a passed deadline.
TEST(Context, TimeoutsPastTheClocksEndSaturate) {
  const Clock::time_point end = Clock::time_point::max();
  struct Case {
    const char* name;
    Duration timeout;
    Clock::time_point from;
    Clock::time_point want;
  };
  const Case cases[] = {
      {"largest duration", Duration::max(), Clock::now(), end},
      {"largest duration at the clock's start", Duration::max(), Clock::time_point{}, end},
      {"2562047h after a day of uptime", 2562047h, Clock::time_point{} + 24h, end},
      {"2562047h at the clock's start fits", 2562047h, Clock::time_point{}, Clock::time_point{} + 2562047h},
      {"a second before the end", 1s, end - 1s, end},
      {"two seconds before the end", 2s, end - 1s, end},
      {"most negative", Duration::min(), Clock::time_point{} - 1h, Clock::time_point::min()},
      {"an ordinary timeout", 10s, Clock::time_point{} + 1h, Clock::time_point{} + 1h + 10s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DeadlineAfter(c.timeout, c.from), c.want);
  }
  for (Duration timeout : {Duration::max(), Duration(2562047h), Duration(9223372036854775807)}) {
    SCOPED_TRACE(timeout.count());
    Context ctx = Context::Background().WithTimeout(timeout);
    ASSERT_TRUE(ctx.deadline().has_value());
    EXPECT_GT(*ctx.deadline(), Clock::now() + 100000h);
    EXPECT_TRUE(ctx.err().ok());
    EXPECT_TRUE(ctx.WithTimeout(timeout).err().ok());
  }
  EXPECT_TRUE(Context::Background().WithTimeout(Duration::min()).err().Is(ErrDeadlineExceeded()));
}

TEST(Context, CancelReachesEveryDescendantButNotAncestors) {
  Context parent = Context::Background().WithTimeout(1h);
  auto [ctx, cancel] = parent.WithCancel();
  Context grandchild = ctx.WithTimeout(30min).With<AllowPrivateKey>(true);
  auto [sibling, cancelSibling] = parent.WithCancel();
  EXPECT_TRUE(grandchild.err().ok());

  cancel();
  EXPECT_TRUE(ctx.err().Is(ErrContextCanceled()));
  EXPECT_TRUE(grandchild.err().Is(ErrContextCanceled()));
  EXPECT_EQ(grandchild.err().message(), "context canceled");
  // A child derived after the cancel is cancelled too.
  EXPECT_TRUE(ctx.WithTimeout(1h).err().Is(ErrContextCanceled()));
  EXPECT_TRUE(parent.err().ok());
  EXPECT_TRUE(sibling.err().ok());

  cancel();  // cancelling again changes nothing
  EXPECT_TRUE(ctx.err().Is(ErrContextCanceled()));
  cancelSibling();
  EXPECT_TRUE(sibling.err().Is(ErrContextCanceled()));
}

TEST(Context, CancelFunctionOutlivesTheContext) {
  CancelFunc cancel;
  {
    auto pair = Context::Background().WithCancel();
    cancel = pair.second;
  }
  cancel();  // must not touch freed state
}

TEST(Context, ValuesAreTypedAndShadowed) {
  Context bg = Context::Background();
  Context outer = bg.With<LabelKey>("outer").With<AllowPrivateKey>(true);
  Context inner = outer.WithTimeout(1h).With<LabelKey>("inner");

  ASSERT_NE(inner.Value<LabelKey>(), nullptr);
  EXPECT_EQ(*inner.Value<LabelKey>(), "inner");
  ASSERT_NE(inner.Value<AllowPrivateKey>(), nullptr);
  EXPECT_TRUE(*inner.Value<AllowPrivateKey>());
  // The parent still sees its own value, and other keys see nothing.
  EXPECT_EQ(*outer.Value<LabelKey>(), "outer");
  EXPECT_EQ(inner.Value<OtherLabelKey>(), nullptr);
  EXPECT_EQ(bg.Value<AllowPrivateKey>(), nullptr);

  Context shadowed = inner.With<AllowPrivateKey>(false);
  EXPECT_FALSE(*shadowed.Value<AllowPrivateKey>());
  EXPECT_TRUE(*inner.Value<AllowPrivateKey>());

  // Values travel through cancel children.
  auto [cancellable, cancel] = shadowed.WithCancel();
  cancel();
  EXPECT_EQ(*cancellable.Value<LabelKey>(), "inner");
}

}  // namespace
}  // namespace virelle::platform
