/*
 * Tests the formatter from two sides, each with a table. One formats real arguments and compares
 * the text. The other calls formatFaultFor, which judges a format against a list of argument
 * types, as an ordinary function, so that faults which would stop a build become values to
 * compare.
 */
#include "platform/base/format.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/format_string.h"

namespace virelle::platform {
namespace {

// The width in %04x is a minimum: 0x21 is padded to 0021, while 0x12345 keeps its five digits.
TEST(Format, Verbs) {
  // The calls run while the table is built, so a row holds finished text; want also labels the row
  // when it fails.
  const struct {
    std::string got;
    std::string want;
  } cases[] = {
      {Format("%s:%d", "1.2.3.4", 443), "1.2.3.4:443"},
      {Format("%d", -5), "-5"},
      {Format("%d", 9223372036854775807LL), "9223372036854775807"},
      {Format("%v and %v", true, false), "true and false"},
      {Format("%v", Error::New("boom")), "boom"},
      {Format("%q", "a\"b\\c\n"), "\"a\\\"b\\\\c\\n\""},
      {Format("%q", ""), "\"\""},
      {Format("%04x", 0x21), "0021"},
      {Format("%04x", 0x12345), "12345"},
      {Format("%x", 255), "ff"},
      {Format("100%%"), "100%"},
      // A verb without an argument, which only an unchecked format can have.
      {FormatArgs("%s and %s", {FormatArg("one")}), "one and %!s(MISSING)"},
      {Format("no verbs"), "no verbs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.got, c.want);
  }
}

// The check a format passes when it is built, run here on formats that fit
// their arguments and on one of each fault.
TEST(FormatString, FaultsOfFormatsForTheirArguments) {
  using format_internal::FormatFault;
  using format_internal::formatFaultFor;
  // The format field only labels a row. What is judged is the literal passed to formatFaultFor, so
  // the two may differ: "%s of int" labels a check of "%s" against int. Where two faults could
  // apply, the row fixes which one is reported: %f with a double is named for its argument, which
  // has no printed form, while %t with a bool, a type that %v prints, is an unknown verb.
  const struct {
    std::string_view format;
    FormatFault fault;
    FormatFault want;
  } cases[] = {
      {"%s:%d", formatFaultFor<std::string, int>("%s:%d"), FormatFault::kNone},
      {"%q %s %v", formatFaultFor<const char*, Error, bool>("%q %s %v"), FormatFault::kNone},
      {"%w %04x %x", formatFaultFor<Error, unsigned long, long long>("%w %04x %x"), FormatFault::kNone},
      {"100%% %v", formatFaultFor<std::string_view>("100%% %v"), FormatFault::kNone},
      {"%s and %s", formatFaultFor<std::string>("%s and %s"), FormatFault::kMoreVerbsThanArguments},
      {"%d", formatFaultFor<int, int>("%d"), FormatFault::kMoreArgumentsThanVerbs},
      {"plain", formatFaultFor<int>("plain"), FormatFault::kMoreArgumentsThanVerbs},
      {"50%", formatFaultFor<>("50%"), FormatFault::kEndsInsideAVerb},
      {"%04", formatFaultFor<int>("%04"), FormatFault::kEndsInsideAVerb},
      {"%f", formatFaultFor<double>("%f"), FormatFault::kArgumentHasNoPrintedForm},
      {"%t", formatFaultFor<bool>("%t"), FormatFault::kUnknownVerb},
      {"%02d", formatFaultFor<int>("%02d"), FormatFault::kWidthOnAVerbOtherThanX},
      {"%s of int", formatFaultFor<int>("%s"), FormatFault::kArgumentOfSOrQIsNotText},
      {"%q of bool", formatFaultFor<bool>("%q"), FormatFault::kArgumentOfSOrQIsNotText},
      {"%d of text", formatFaultFor<std::string>("%d"), FormatFault::kArgumentOfDOrXIsNotAnInteger},
      {"%x of bool", formatFaultFor<bool>("%x"), FormatFault::kArgumentOfDOrXIsNotAnInteger},
      {"%w of text", formatFaultFor<const char*>("%w"), FormatFault::kArgumentOfWIsNotAnError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(c.fault, c.want);
  }
}

}  // namespace
}  // namespace virelle::platform
