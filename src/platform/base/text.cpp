/*
 * Decodes and encodes UTF-8 by hand and builds counting, trimming, cutting, quoting and terminal
 * output on top. The scanning loops advance by the size DecodeRune returns, which is at least 1
 * even for a bad byte, so they end. Damaged input is not an error: a bad byte is counted, replaced
 * or escaped on its own, depending on the function. TrimSpace and CutUTF8 return views into their
 * argument, whose bytes must outlive the result.
 */
#include "platform/base/text.h"

#include <chrono>
#include <cstdio>

namespace virelle::platform {

// Needs pos < text.size(), since the first byte is read unchecked. For C3 A9 the lead gives 3 and
// the second byte 0x29, so the rune is 3 << 6 | 0x29 = 0xE9 with size 2.
DecodedRune DecodeRune(std::string_view text, size_t pos) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const DecodedRune invalid{kReplacementChar, 1, false};
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1, true};
  size_t need;
  char32_t rune;
  char32_t min;
  // C0 and C1 could only start overlong forms of ASCII, and leads above F4 would pass 0x10FFFF, so
  // both end up invalid.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, rune = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, rune = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, rune = b0 & 0x07, min = 0x10000;
  } else {
    return invalid;
  }
  if (pos + need >= text.size()) return invalid;  // truncated sequence
  for (size_t i = 1; i <= need; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return invalid;
    rune = (rune << 6) | (b & 0x3F);
  }
  // min catches overlong forms that the lead byte lets through: E0 80 80 decodes to 0, below
  // 0x800. F4 90 80 80 gives 0x110000 and fails the upper bound.
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return invalid;
  return {rune, need + 1, true};
}

// The caller must pass a code point that is no surrogate and at most 0x10FFFF; neither is checked
// here. 0x20AC becomes E2 82 AC.
void AppendUTF8(std::string& out, char32_t rune) {
  if (rune < 0x80) {
    out += static_cast<char>(rune);
  } else if (rune < 0x800) {
    out += static_cast<char>(0xC0 | (rune >> 6));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else if (rune < 0x10000) {
    out += static_cast<char>(0xE0 | (rune >> 12));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (rune >> 18));
    out += static_cast<char>(0x80 | ((rune >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  }
}

size_t CountRunes(std::string_view text) {
  size_t count = 0;
  for (size_t pos = 0; pos < text.size(); pos += DecodeRune(text, pos).size) ++count;
  return count;
}

// A truncated sequence gives one replacement per byte, so E2 82 at the end becomes two, and the
// result can outgrow the reserved size.
std::string ToValidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    DecodedRune r = DecodeRune(text, pos);
    if (r.valid) {
      out.append(text.substr(pos, r.size));
    } else {
      AppendUTF8(out, kReplacementChar);
    }
    pos += r.size;
  }
  return out;
}

bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    DecodedRune r = DecodeRune(text, begin);
    if (!r.valid || !IsUnicodeSpace(r.rune)) break;
    begin += r.size;
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    size_t start = end - 1;
    // Looks at four bytes at most, the longest valid sequence, so a long run of continuation bytes
    // is not scanned to its start.
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    DecodedRune r = DecodeRune(text, start);
    // The size check catches stray bytes after a whole character: for C2 A0 80 decoding starts at
    // C2 and stops one byte short of end.
    if (!r.valid || start + r.size != end) {
      break;  // an invalid byte is never white space
    }
    if (!IsUnicodeSpace(r.rune)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool IsPrintable(char32_t r) {
  if (r == ' ') return true;
  if (r < 0x20 || (r >= 0x7F && r <= 0xA0)) return false;
  if (IsUnicodeSpace(r)) return false;  // separators other than the blank
  if (r == 0xAD || r == 0x061C || r == 0x06DD || r == 0x070F || r == 0x180E || r == 0xFEFF) return false;
  if (r >= 0x0600 && r <= 0x0605) return false;
  if (r >= 0x200B && r <= 0x200F) return false;  // zero-width and direction marks
  if (r >= 0x202A && r <= 0x202E) return false;  // bidirectional embeddings
  if (r >= 0x2060 && r <= 0x206F) return false;  // invisible operators, isolates
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;  // noncharacters
  // The last two code points of each plane, such as 0x1FFFE and 0x1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r == 0x110BD || r == 0x110CD || (r >= 0x1BCA0 && r <= 0x1BCA3)) return false;
  if (r >= 0x1D173 && r <= 0x1D17A) return false;
  if (r >= 0xE0000 && r <= 0xE0FFF && !(r >= 0xE0100 && r <= 0xE01EF)) return false;  // tags
  if (r >= 0xF0000) return false;  // supplementary private use
  return r <= 0x10FFFF;
}

void AppendQuotedRune(std::string& out, std::string_view text, size_t pos, const DecodedRune& r) {
  char buf[16];
  if (!r.valid) {
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[pos]));
    out += buf;
    return;
  }
  switch (r.rune) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (IsPrintable(r.rune)) {
    out.append(text.substr(pos, r.size));
  } else if (r.rune < 0x20 || r.rune == 0x7F) {
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r.rune));
    out += buf;
  } else if (r.rune < 0x10000) {
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r.rune));
    out += buf;
  } else {
    std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r.rune));
    out += buf;
  }
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (size_t pos = 0; pos < text.size();) {
    DecodedRune r = DecodeRune(text, pos);
    AppendQuotedRune(out, text, pos, r);
    pos += r.size;
  }
  out += '"';
  return out;
}

// A valid character is kept whole or dropped: "aé" is three bytes, and a limit of 2 gives "a".
std::string_view CutUTF8(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  size_t end = 0;
  while (end < text.size()) {
    size_t size = DecodeRune(text, end).size;
    if (end + size > maxBytes) break;
    end += size;
  }
  return text.substr(0, end);
}

// Bytes of 0x80 and above are left alone, so UTF-8 text keeps its length and validity.
std::string ToLowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {

// C0 and C1 controls, DEL, and the bidirectional embeddings, overrides and
// isolates, which could reorder what a terminal shows.
bool unsafeOnTerminal(char32_t rune) {
  return rune < 0x20 || (rune >= 0x7F && rune <= 0x9F) || (rune >= 0x202A && rune <= 0x202E) ||
         (rune >= 0x2066 && rune <= 0x2069);
}

}  // namespace

std::string TerminalSafe(std::string_view text, bool keepLineFeeds) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    DecodedRune r = DecodeRune(text, pos);
    if (!r.valid) {
      AppendUTF8(out, kReplacementChar);
    } else if (unsafeOnTerminal(r.rune) && !(keepLineFeeds && r.rune == '\n')) {
      // Each rune that gets here has an escape in AppendQuotedRune, so ESC comes out as \x1b.
      // Backslashes already in the text are not doubled, unlike in Quote.
      AppendQuotedRune(out, text, pos, r);
    } else {
      out.append(text.substr(pos, r.size));
    }
    pos += r.size;
  }
  return out;
}

std::string FormatRFC3339(std::int64_t unixSeconds) {
  using namespace std::chrono;
  const sys_seconds at{seconds{unixSeconds}};
  // floor rounds towards the past, which keeps the time of day non-negative: -1 falls on
  // 1969-12-31 and gives 23:59:59, where truncation would leave -1 second.
  const sys_days day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss<seconds> clock{at - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return buf;
}

}  // namespace virelle::platform
