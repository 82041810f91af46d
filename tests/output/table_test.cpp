#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "output/output.h"
#include "platform/base/io.h"
#include "platform/base/text.h"
#include "sample_results.h"

namespace virelle::output {
namespace {

const std::string kHeader =
    "OK  TARGET                          SNI                            IP               TLS  "
    "ALPN  CURVE           CERT   DNS  LAT(ms)  REASON\n";
const std::string kSeparator =
    "──  ──────────────────────────────  ─────────────────────────────  ───────────────  ───  "
    "────  ──────────────  ─────  ───  ───────  ──────\n";

const std::string kInspectionGolden =
    "OK  TARGET                          HTTP                               REC    PQ              OCSP  DAYS  P50(ms)  NOTES\n"
    "──  ──────────────────────────────  ────                               ─────  ──────────────  ────  ────  ───────  ─────\n"
    "✔   example.test:443                301 https://other.test/?a=1&b=\"2\"  9123   X25519+HRR      ✗     -2    3.0      "
    "record-over-8k,redirect-other-site,hello-retry,no-hybrid,h3-advertised,expires-soon,jitter\n";

std::string table(const std::vector<scanner::Result>& results) {
  platform::StringWriter out;
  EXPECT_TRUE(WriteTable(out, results).ok());
  return out.str();
}

TEST(WriteTableTest, Golden) {
  EXPECT_EQ(table(samples::Standard()),
            kHeader + kSeparator +
                "✔   example.test:443                example.test                   127.0.0.1   "
                "     1.3  h2    X25519MLKEM768  true   ✔    1234     \n"
                "✗   old.test:8443                                                  -           "
                "     1.2        P-256           false  CDN  87       no ALPN h2\n"
                "✗   bad:port                                                       -           "
                "                                false  CDN           invalid port \"port\"\n"
                "✗   日本語.test:443                    日本語.test                       ::1     "
                "         1.3  h2    X25519          true   CDN  5        名前 ✔ ok\n");
}

// A handshake under a millisecond prints LatencyMs 0: on a terminal its cell
// reads "<1", elsewhere it stays empty like a row without a handshake; every
// other cell and byte is the same.
TEST(WriteTableTest, UnderAMillisecondOnATerminal) {
  scanner::Result quick = samples::Feasible();
  quick.LatencyMs = 0;
  quick.Latency = std::chrono::microseconds(400);
  scanner::Result none = samples::Rejected();
  const std::string piped = table({quick, none});
  platform::StringWriter out;
  ASSERT_TRUE(WriteTable(out, {quick, none}, TableTarget{.Terminal = true}).ok());
  const std::string shown = out.str();
  // The quick row is the first after the header and separator; it ends with
  // the nine columns of the LAT(ms) cell and the empty REASON.
  const size_t rowStart = kHeader.size() + kSeparator.size();
  const size_t rowEnd = piped.find('\n', rowStart);
  ASSERT_EQ(piped.substr(rowEnd - 9, 10), std::string(9, ' ') + "\n") << piped;
  std::string want = piped;
  want.replace(rowEnd - 9, 2, "<1");
  EXPECT_EQ(shown, want);
  // More than a millisecond is the same on both.
  quick.LatencyMs = 3;
  platform::StringWriter again;
  ASSERT_TRUE(WriteTable(again, {quick}, TableTarget{.Terminal = true}).ok());
  EXPECT_EQ(again.str(), table({quick}));
}

// Inspected rows add a second table below the first, which is unchanged;
// rows that were not inspected appear only in the first.
TEST(WriteTableTest, InspectionTableBelow) {
  const std::string plain = table({samples::Feasible(), samples::Rejected()});
  EXPECT_EQ(table({samples::Inspected(), samples::Rejected()}), plain + "\n" + kInspectionGolden);
}

// Without a status the HTTP cell says why none came; unknown facts are "?".
TEST(WriteTableTest, InspectionUnknowns) {
  scanner::Result infeasible = samples::InspectedUnknowns();
  infeasible.Target = "other.test:443";
  infeasible.Feasible = false;
  infeasible.Inspected->Http.Error = "h2 protocol error: bad \x1b[31m header";
  const std::string out = table({samples::InspectedUnknowns(), infeasible});
  EXPECT_EQ(out.substr(out.find("\nOK ") + 1),
            "OK  TARGET                          HTTP                                    REC    PQ              OCSP  DAYS  "
            "P50(ms)  NOTES\n"
            "──  ──────────────────────────────  ────                                    ─────  ──────────────  ────  ────  "
            "───────  ─────\n"
            "✔   example.test:443                h2 goaway: PROTOCOL_ERROR               4100   ?               ?     60    "
            "2.5      http-error,refuses-repeat\n"
            "✗   other.test:443                  h2 protocol error: bad \\x1b[31m header  4100   ?               ?     60    "
            "2.5      http-error,refuses-repeat\n");
}

TEST(WriteTableTest, WideCellWidensItsColumnOnEveryLine) {
  scanner::Result r = samples::Feasible();
  r.Target = std::string(30, 'a') + ".test:4430";  // 40 characters
  r.Host = "a.test";
  r.IP = "192.0.2.1";
  r.CurveID = "X25519";
  r.LatencyMs = 12;
  EXPECT_EQ(table({r}),
            "OK  TARGET                                    SNI                            IP     "
            "          TLS  ALPN  CURVE           CERT   DNS  LAT(ms)  REASON\n"
            "──  ──────────────────────────────            ─────────────────────────────  ───────"
            "────────  ───  ────  ──────────────  ─────  ───  ───────  ──────\n"
            "✔   aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.test:4430  a.test                         192.0.2"
            ".1        1.3  h2    X25519          true   ✔    12       \n");
}

// The REASON cell is the last one, so with only the reason varying every row
// line is this prefix followed by the cell and a line feed.
TEST(WriteTableTest, ReasonCellIsInertAndShortened) {
  const std::string prefix =
      "✗   t                                                              -                    "
      "                       false  CDN           ";
  const std::string digits60 = "012345678901234567890123456789012345678901234567890123456789";
  std::string e60;
  for (int i = 0; i < 60; ++i) e60 += "é";
  struct Case {
    const char* name;
    std::string reason;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"60 code points are kept whole", digits60, digits60},
      {"61 become 57 and an ellipsis", digits60 + "x", digits60.substr(0, 57) + "..."},
      {"60 two-byte characters are kept whole", e60, e60},
      {"61 two-byte characters are shortened by code point", e60 + "é",
       e60.substr(0, 57 * 2) + "..."},
      {"markup stays, a line feed is escaped", "a<b>&c\nnext", R"(a<b>&c\nnext)"},
      {"control characters use the quoted-text escapes",
       std::string("\t\r\x1b[31m\a\x7f\xc2\x9b\x00!", 13), R"(\t\r\x1b[31m\a\x7f\u009b\x00!)"},
      {"bidirectional controls are escaped",
       "\u202a\u202b\u202c\u202d\u202e\u2066\u2067\u2068\u2069",
       R"(\u202a\u202b\u202c\u202d\u202e\u2066\u2067\u2068\u2069)"},
      {"invalid bytes become U+FFFD", "a\xff\xfe\xc3", "a\uFFFD\uFFFD\uFFFD"},
      {"backslash and quote are not escaped", R"(a\"b\\c)", R"(a\"b\\c)"},
      {"escaping comes before shortening", std::string(56, 'x') + "\x1b",
       std::string(56, 'x') + R"(\x1b)"},
      {"an escape can push a reason over the limit", std::string(57, 'x') + "\x1b",
       std::string(57, 'x') + "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scanner::Result r;
    r.Target = "t";
    r.Reason = c.reason;
    EXPECT_EQ(table({r}), kHeader + kSeparator + prefix + c.want + "\n");
  }
}

// Text from a hostile certificate reaches no terminal as control characters,
// bidirectional overrides or invalid bytes, and adds no column or line.
TEST(WriteTableTest, HostileValuesStayInert) {
  scanner::Result r;
  r.Target = "evil.test:443\x1b]0;pwned\a";
  r.Host = "a\tb\nc\rd";
  r.IP = "\xff\xff";
  r.TLSVersion = "\v\f";
  r.ALPN = "\xc2\x9b";
  r.CurveID = "\u202egnp.exe";
  r.Reason = std::string("\x00\x7f\xc2\x80\xc2\x9f", 6);
  const std::string got = table({r});
  EXPECT_EQ(got,
            R"(OK  TARGET                          SNI                            IP               TLS   ALPN    CURVE           CERT   DNS  LAT(ms)  REASON
──  ──────────────────────────────  ─────────────────────────────  ───────────────  ───   ────    ──────────────  ─────  ───  ───────  ──────
✗   evil.test:443\x1b]0;pwned\a     a\tb\nc\rd                     ��               \v\f  \u009b  \u202egnp.exe   false  CDN           \x00\x7f\u0080\u009f
)");
  size_t lineFeeds = 0;
  for (size_t pos = 0; pos < got.size();) {
    platform::DecodedRune d = platform::DecodeRune(got, pos);
    SCOPED_TRACE(pos);
    ASSERT_TRUE(d.valid);
    if (d.rune == '\n') ++lineFeeds;
    EXPECT_FALSE(d.rune < 0x20 && d.rune != '\n');
    EXPECT_FALSE(d.rune >= 0x7F && d.rune <= 0x9F);
    EXPECT_FALSE((d.rune >= 0x202A && d.rune <= 0x202E) || (d.rune >= 0x2066 && d.rune <= 0x2069));
    pos += d.size;
  }
  EXPECT_EQ(lineFeeds, 3u);
}

}  // namespace
}  // namespace virelle::output
