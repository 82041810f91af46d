// Text helpers shared by every module: UTF-8 decoding in which each invalid
// byte counts as one code point, Unicode white-space trimming, and the quoted
// form used in messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace virelle::platform {

// The code point U+FFFD, which stands in for a byte that is not valid UTF-8.
inline constexpr char32_t kReplacementChar = 0xFFFD;

// One decoded code point: `rune` is kReplacementChar and `size` 1 when the
// bytes at the position do not start a valid UTF-8 sequence (overlong forms,
// surrogates and values above U+10FFFF are invalid).
struct DecodedRune {
  char32_t rune;
  size_t size;
  bool valid;
};

// Decodes the code point starting at `pos` (which must be < text.size()).
DecodedRune DecodeRune(std::string_view text, size_t pos);

// Appends the UTF-8 encoding of `rune` to `out`.
void AppendUTF8(std::string& out, char32_t rune);

// Returns the number of code points, each invalid byte counting as one.
size_t CountRunes(std::string_view text);

// Returns `text` with every byte that is not part of a valid sequence replaced
// by U+FFFD.
std::string ToValidUTF8(std::string_view text);

// True iff `rune` has the Unicode White_Space property.
bool IsUnicodeSpace(char32_t rune);

// Returns `text` without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view text);

// True iff `rune` is printable: a letter, mark, number, punctuation or symbol,
// or the ASCII blank.
bool IsPrintable(char32_t rune);

// Returns `text` in double quotes with Go-style escapes: \" and \\, the short
// escapes \a \b \f \n \r \t \v, \xHH for other control bytes and invalid
// bytes, \uHHHH or \UHHHHHHHH for other non-printable code points.
std::string Quote(std::string_view text);

// Appends the escaped body of a quoted text (no surrounding quotes) for one
// decoded code point.
void AppendQuotedRune(std::string& out, std::string_view text, size_t pos, const DecodedRune& r);

// Returns `text` made inert for a terminal: every C0 control (line feeds
// too, unless `keepLineFeeds`), DEL, C1 control and bidirectional embedding,
// override or isolate written as the escape Quote gives it (`\x1b`), and
// each invalid byte as U+FFFD; everything else unchanged.
std::string TerminalSafe(std::string_view text, bool keepLineFeeds = false);

// Returns the longest start of `text` of at most `maxBytes` bytes that does
// not cut a UTF-8 sequence in two.
std::string_view CutUTF8(std::string_view text, size_t maxBytes);

// Returns `text` with ASCII letters lower-cased.
std::string ToLowerASCII(std::string_view text);

// The time `unixSeconds` (seconds since 1970, UTC) as RFC 3339 text in UTC
// with whole seconds and "Z" ("2031-05-06T07:08:09Z").
std::string FormatRFC3339(std::int64_t unixSeconds);

}  // namespace virelle::platform
