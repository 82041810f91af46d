#include "platform/base/error.h"

#include <gtest/gtest.h>

#include <string>

namespace virelle::platform {
namespace {

TEST(Error, DefaultIsSuccess) {
  Error none;
  EXPECT_TRUE(none.ok());
  EXPECT_FALSE(static_cast<bool>(none));
  EXPECT_EQ(none.message(), "");
  // Success is never "found", neither as the error nor as the target.
  Error some = Error::New("x");
  EXPECT_FALSE(none.Is(none));
  EXPECT_FALSE(some.Is(none));
  EXPECT_FALSE(none.Is(some));
}

TEST(Error, EqualMessagesKeepDistinctIdentities) {
  Error a = Error::New("blocked private/internal address");
  Error b = Error::New("blocked private/internal address");
  EXPECT_FALSE(a.ok());
  EXPECT_EQ(a.message(), b.message());
  EXPECT_TRUE(a.Is(a));
  EXPECT_FALSE(a.Is(b));
  EXPECT_FALSE(b.Is(a));
  // A copy is the same error.
  Error copy = a;
  EXPECT_TRUE(copy.Is(a));
  EXPECT_TRUE(a.Is(copy));
}

TEST(Errorf, WrapsWithW) {
  Error inner = Error::New("open x: no such file or directory");
  Error outer = Errorf("reading --input: %w", inner);
  EXPECT_EQ(outer.message(), "reading --input: open x: no such file or directory");
  EXPECT_TRUE(outer.Is(inner));
  EXPECT_TRUE(outer.Is(outer));
  // Wrapping points one way only.
  EXPECT_FALSE(inner.Is(outer));
  // An error with the same text is still another error.
  EXPECT_FALSE(outer.Is(Error::New(inner.message())));
}

TEST(Errorf, VOnlyCopiesTheText) {
  Error inner = Error::New("boom");
  Error outer = Errorf("failed: %v", inner);
  EXPECT_EQ(outer.message(), "failed: boom");
  EXPECT_FALSE(outer.Is(inner));
}

TEST(Errorf, WrapsTwoErrors) {
  Error first = Error::New("first");
  Error second = Error::New("second");
  Error both = Errorf("%w; %w", first, second);
  EXPECT_EQ(both.message(), "first; second");
  EXPECT_TRUE(both.Is(first));
  EXPECT_TRUE(both.Is(second));
  EXPECT_FALSE(both.Is(Error::New("first")));
}

TEST(Errorf, IsFindsErrorsThroughNestedWraps) {
  Error sentinel = Error::New("blocked private/internal address");
  Error other = Error::New("connection refused");
  Error dial = Errorf("dial 10.0.0.1:443: %w", sentinel);
  Error joined = Errorf("%w; %w", other, dial);
  Error top = Errorf("probe: %w", joined);
  EXPECT_EQ(top.message(),
            "probe: connection refused; dial 10.0.0.1:443: blocked private/internal address");
  EXPECT_TRUE(top.Is(sentinel));
  EXPECT_TRUE(top.Is(other));
  EXPECT_TRUE(top.Is(dial));
  EXPECT_TRUE(top.Is(joined));
  EXPECT_FALSE(dial.Is(other));
}

TEST(Errorf, WrappingSuccessFindsNothing) {
  Error outer = Errorf("wrapped: %w", Error());
  EXPECT_FALSE(outer.ok());
  EXPECT_EQ(outer.message(), "wrapped: ");
  EXPECT_FALSE(outer.Is(Error()));
}

TEST(Error, WrappingKeepsEachWrappedError) {
  Error a = Error::New("a");
  Error b = Error::New("b");
  Error w = Error::Wrapping("a and b", {a, b});
  EXPECT_EQ(w.message(), "a and b");
  EXPECT_TRUE(w.Is(a));
  EXPECT_TRUE(w.Is(b));
}

TEST(ErrorOr, HoldsAValueOrAnError) {
  ErrorOr<int> value = 7;
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, 7);
  EXPECT_TRUE(value.error().ok());

  Error e = Error::New("bad");
  ErrorOr<std::string> failed = e;
  EXPECT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().Is(e));
}

TEST(ErrorOrDeathTest, ReadingTheValueOfAnErrorEndsTheProcessWithItsText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ErrorOr<std::string> failed = Error::New("no such host");
  EXPECT_DEATH((void)failed.value(), "value read from an error result: no such host");
  EXPECT_DEATH((void)failed->size(), "no such host");
  const ErrorOr<int> constFailed = Error::New("bad port");
  EXPECT_DEATH((void)*constFailed, "bad port");
}

}  // namespace
}  // namespace virelle::platform
