#include "platform/base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace virelle::platform {
namespace {

TEST(Quote, EscapesLikeMessagesNeed) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("nul\0", 4), R"("nul\x00")"},
      {"\x01", R"("\x01")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      // Bytes that are not valid UTF-8, one escape per byte.
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},           // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},     // overlong form
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      // Non-printable code points.
      {"\u009b", R"("\u009b")"},  // C1 control
      {"\u00a0", R"("\u00a0")"},  // no-break space
      {"\u00ad", R"("\u00ad")"},  // soft hyphen
      {"\u2028", R"("\u2028")"},  // line separator
      {"\u200b", R"("\u200b")"},  // zero width space
      {"\u3000", R"("\u3000")"},  // ideographic space
      {"\ufeff", R"("\ufeff")"},
      {"\U000f0000", R"("\U000f0000")"},  // supplementary private use
      // Printable non-ASCII text is copied as it is.
      {"caf\u00e9", "\"caf\u00e9\""},
      {"\u00b5s", "\"\u00b5s\""},
      {"\u4e2d\u6587", "\"\u4e2d\u6587\""},
      {"\U0001F600", "\"\U0001F600\""},
      {"\ufffd", "\"\ufffd\""},  // a real replacement character is printable
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(TrimSpace, TrimsUnicodeWhiteSpaceOnly) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\u0085x\u0085", "x"},      // next line
      {"\u00a0x\u00a0", "x"},      // no-break space
      {"\u3000x\u2003\u2028", "x"},
      {"\u1680\u205f\u202fx", "x"},
      {"x\u200b", "x\u200b"},      // zero width space is not white space
      {"x\ufeff", "x\ufeff"},
      // Invalid bytes are never white space, and stop the trimming.
      {" \xff ", "\xff"},
      {"\x85x\x85", "\x85x\x85"},  // a lone continuation byte, not U+0085
      {"\xa0", "\xa0"},
      {"x \xe3\x80", "x \xe3\x80"},  // U+3000 cut short
      {"x\xe3\x80\x80\x80", "x\xe3\x80\x80\x80"},  // U+3000 then a stray byte
      {"\xe3\x80\x80\x80", "\x80"},
      {"\x80\xe3\x80\x80", "\x80"},  // a stray byte then U+3000
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.in));
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

TEST(CountRunes, CountsEachInvalidByteAsOne) {
  const struct {
    std::string in;
    size_t want;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"caf\u00e9", 4},
      {"\u4e2d\u6587", 2},
      {"\U0001F600!", 2},
      {"\xff\xfe", 2},
      {"a\xe3\x80", 3},             // truncated: both bytes count
      {"\xf0\x9f\x98", 3},
      {"\xc0\xaf", 2},              // overlong
      {"\xed\xa0\x80", 3},          // surrogate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.in));
    EXPECT_EQ(CountRunes(c.in), c.want);
  }
}

TEST(ToValidUTF8, ReplacesEachInvalidByte) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"ok \u00e9\U0001F600", "ok \u00e9\U0001F600"},
      {"a\xffz", "a\ufffdz"},
      {"\xe3\x80", "\ufffd\ufffd"},
      {"\xed\xa0\x80", "\ufffd\ufffd\ufffd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.in));
    EXPECT_EQ(ToValidUTF8(c.in), c.want);
  }
}

TEST(DecodeRune, DecodesValidSequencesAndRejectsInvalidOnes) {
  const struct {
    std::string in;
    char32_t rune;
    size_t size;
    bool valid;
  } cases[] = {
      {"A", U'A', 1, true},
      {"\u00e9", 0xE9, 2, true},
      {"\u0800", 0x800, 3, true},
      {"\U0010FFFF", 0x10FFFF, 4, true},
      {"\xc1\xbf", kReplacementChar, 1, false},
      {"\xe0\x9f\xbf", kReplacementChar, 1, false},
      {"\xf4\x90\x80\x80", kReplacementChar, 1, false},
      {"\xc3", kReplacementChar, 1, false},
      {"\xc3x", kReplacementChar, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.in));
    DecodedRune r = DecodeRune(c.in, 0);
    EXPECT_EQ(r.rune, c.rune);
    EXPECT_EQ(r.size, c.size);
    EXPECT_EQ(r.valid, c.valid);
  }
}

// What may reach a terminal: controls of every kind as escapes, invalid
// bytes as U+FFFD, line feeds only when asked; text otherwise unchanged.
TEST(TerminalSafe, EscapesControlsAndInvalidBytes) {
  const struct {
    std::string text;
    bool keepLineFeeds;
    std::string want;
  } cases[] = {
      {"\x1b]0;OWNED\x07\x1b[2J\x1b[31mevil", false, "\\x1b]0;OWNED\\a\\x1b[2J\\x1b[31mevil"},
      {"a\tb\nc\rd", false, "a\\tb\\nc\\rd"},
      {"a\tb\nc\rd", true, "a\\tb\nc\\rd"},
      {"del\x7f c1\u009b bidi\u202e iso\u2066", false, "del\\x7f c1\\u009b bidi\\u202e iso\\u2066"},
      {"lone \x9b byte", false, "lone \uFFFD byte"},
      {"cut \xe2\x9c", false, "cut \ufffd\ufffd"},
      {std::string("nul\0", 4), false, "nul\\x00"},
      {"c1 \u0085 isolate \u2067", false, "c1 \\u0085 isolate \\u2067"},
      {"名前 ✔ \"q\" \\ ok", false, "名前 ✔ \"q\" \\ ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.text));
    EXPECT_EQ(TerminalSafe(c.text, c.keepLineFeeds), c.want);
    EXPECT_EQ(TerminalSafe(c.want, c.keepLineFeeds), c.want);  // inert already
  }
}

TEST(ToLowerASCII, LowersOnlyASCIILetters) {
  EXPECT_EQ(ToLowerASCII("JSON Table-1"), "json table-1");
  EXPECT_EQ(ToLowerASCII("\u00c9A"), "\u00c9a");
}

TEST(CutUTF8, NeverSplitsASequence) {
  struct Case {
    std::string text;
    size_t maxBytes;
    std::string want;
  } cases[] = {
      {"short", 10, "short"},
      {"exactly", 7, "exactly"},
      {"abcdef", 3, "abc"},
      {"a✔b", 3, "a"},  // the check mark is three bytes
      {"a✔b", 4, "a✔"},
      {"\xff\xfe", 1, "\xff"},  // invalid bytes count one each
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CutUTF8(c.text, c.maxBytes), c.want);
  }
}

TEST(FormatRFC3339, WholeSecondsInUTC) {
  struct Case {
    std::int64_t unixSeconds;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1935817689, "2031-05-06T07:08:09Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatRFC3339(c.unixSeconds), c.text);
  }
}

}  // namespace
}  // namespace virelle::platform
