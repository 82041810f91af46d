/*
 * Pins down how handshake samples, certificate dates, redirect targets and connection facts turn
 * into the short note codes listed for a site. The first three tests check helper functions on
 * their own: the timing summary, the days left and whether a redirect leaves the site. The notes
 * test then starts from an Inspection that yields no notes, changes a fresh copy for each case and
 * compares the resulting list, order included. The last test ties the order of the rule table to
 * the kind of each code and to the counts WeighNotes makes from a list.
 */
#include "scanner/inspect.h"

#include <gtest/gtest.h>

#include <chrono>

namespace virelle::scanner {
namespace {

using std::chrono::microseconds;

// Results are milliseconds rounded to the nearest tenth: 30'050 microseconds are 30.05 ms and
// become 30.1, while 9'949 become 9.9. Samples may come unsorted, an even count takes the mean of
// the middle two (2.0 and 3.0 give 2.5), and no samples give three zeros.
TEST(SummarizeHandshakes, MinMedianMaxInTenthsOfAMillisecond) {
  struct Case {
    const char* name;
    std::vector<platform::Duration> samples;
    HandshakeTimes want;
  };
  const Case cases[] = {
      {"none", {}, {0, 0, 0}},
      {"one", {microseconds(1234)}, {1.2, 1.2, 1.2}},
      {"three, unordered", {microseconds(30'050), microseconds(1'260), microseconds(9'949)}, {1.3, 9.9, 30.1}},
      {"even count", {microseconds(2'000), microseconds(1'000), microseconds(4'000), microseconds(3'000)},
       {1.0, 2.5, 4.0}},
      {"under a tenth", {microseconds(40), microseconds(40), microseconds(40)}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SummarizeHandshakes(c.samples), c.want);
  }
}

// Rounding goes towards minus infinity, not towards zero as C++ integer division does: one second
// past notAfter is -1, and a day and a second past is -2. Plain division would give 0 for the
// first, which InspectionNotes takes for the last day and not for an expired certificate.
TEST(DaysLeft, WholeDaysRoundedDown) {
  constexpr int64_t now = 1'800'000'000, day = 86400;
  struct Case {
    int64_t notAfter;
    int64_t want;
  };
  const Case cases[] = {
      {now, 0}, {now + day - 1, 0}, {now + day, 1}, {now + 90 * day + 5, 90}, {now - 1, -1}, {now - day, -1},
      {now - day - 1, -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.notAfter - now);
    EXPECT_EQ(DaysLeft(c.notAfter, now), c.want);
  }
}

TEST(LeavesSite, OnlyAbsoluteLocationsOfAnotherHost) {
  struct Case {
    std::string location;
    bool leaves;
  };
  const Case cases[] = {
      {"/", false},
      {"/login?next=https://other.test/", false},
      {"index.html", false},
      {"https://site.test/", false},
      {"https://SITE.test./path", false},
      {"https://www.site.test/", false},
      {"http://site.test:8443", false},
      {"https://user@site.test/", false},
      {"//www.site.test/x", false},
      {"https://other.test/", true},
      {"//other.test", true},
      {"https://site.test.other.test/", true},
      {"https://www.www.site.test/", true},
      {"https://[2001:db8::1]:443/", true},
      {"https://other.test?from=site.test", true},
      {"  https://other.test/ ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    EXPECT_EQ(LeavesSite(c.location, "site.test"), c.leaves);
  }
  // The twin works the other way round too.
  EXPECT_FALSE(LeavesSite("https://site.test/", "www.site.test"));
}

TEST(InspectionNotes, EachRuleAtItsEdge) {
  constexpr int64_t kDay = 86400;
  // A site no rule objects to.
  Inspection good;
  good.Http = {.Status = 200};
  // Exactly at the limit, which still passes; the first case adds one and gets the note.
  good.LargestRecord = kRecordLimit;
  good.BrowserGroup = "X25519MLKEM768";
  // Also an edge: the maximum lies 6 ms above the minimum, half the median of 12, and gives no
  // note, while 16.1 in the "jitter" case does.
  good.HandshakeMs = {10, 12, 16};
  // The lowest count that passes when the certificate's lifetime is unknown; 13 gets
  // "expires-soon".
  good.DaysLeft = 14;
  // Fatal on purpose: the cases below all start from this value, so a stray note here would turn
  // up in their lists as well.
  ASSERT_EQ(InspectionNotes(good, "site.test"), std::vector<std::string>{});

  struct Case {
    const char* name;
    void (*change)(Inspection&);
    std::vector<std::string> want;
    NoteInputs inputs = {};
  };
  // For short certificates the expiry limit is a third of the lifetime. Six days make it 2, so 2
  // days left pass and 1 does not; one second more than 39 days lifts the third just above 13
  // days, so 13 left is then noted.
  const Case cases[] = {
      {"record over 8k", [](Inspection& i) { i.LargestRecord = kRecordLimit + 1; }, {"record-over-8k"}},
      {"redirect elsewhere", [](Inspection& i) { i.Http = {.Status = 301, .Location = "https://other.test/"}; },
       {"redirect-other-site"}},
      {"redirect to the twin", [](Inspection& i) { i.Http = {.Status = 302, .Location = "https://www.site.test/"}; },
       {}},
      {"not a redirect status", [](Inspection& i) { i.Http = {.Status = 200, .Location = "https://other.test/"}; },
       {}},
      {"404", [](Inspection& i) { i.Http = {.Status = 404}; }, {"http-error"}},
      {"399 is no error", [](Inspection& i) { i.Http = {.Status = 399}; }, {}},
      {"no answer", [](Inspection& i) { i.Http = {.Error = "h2 stream reset: PROTOCOL_ERROR"}; }, {"http-error"}},
      {"repeat refused", [](Inspection&) {}, {"refuses-repeat"}, {.repeatRefused = true}},
      {"hello retry", [](Inspection& i) { i.HelloRetry = true; }, {"hello-retry"}},
      {"no retry", [](Inspection& i) { i.HelloRetry = false; }, {}},
      {"retry unknown", [](Inspection& i) { i.HelloRetry = std::nullopt; }, {}},
      {"classic group", [](Inspection& i) { i.BrowserGroup = "X25519"; }, {"no-hybrid"}},
      {"group unknown", [](Inspection& i) { i.BrowserGroup = ""; }, {}},
      {"h3", [](Inspection& i) { i.Http.H3 = true; }, {"h3-advertised"}},
      {"twin tickets", [](Inspection& i) { i.Tickets = {186, 186}; }, {"twin-tickets"}},
      {"two tickets of two lengths", [](Inspection& i) { i.Tickets = {186, 187}; }, {}},
      {"one ticket", [](Inspection& i) { i.Tickets = {186}; }, {}},
      {"three equal tickets", [](Inspection& i) { i.Tickets = {186, 186, 186}; }, {}},
      {"13 days, lifetime unknown", [](Inspection& i) { i.DaysLeft = 13; }, {"expires-soon"}},
      {"13 days of 90", [](Inspection& i) { i.DaysLeft = 13; }, {"expires-soon"}, {.lifetimeSeconds = 90 * kDay}},
      // A third of 39 days is 13: 13 days and some hours left is not less.
      {"13 days of 39", [](Inspection& i) { i.DaysLeft = 13; }, {}, {.lifetimeSeconds = 39 * kDay}},
      {"13 days of 39 and a second", [](Inspection& i) { i.DaysLeft = 13; }, {"expires-soon"},
       {.lifetimeSeconds = 39 * kDay + 1}},
      {"six-day certificate at 2 days", [](Inspection& i) { i.DaysLeft = 2; }, {}, {.lifetimeSeconds = 6 * kDay}},
      {"six-day certificate at 1 day", [](Inspection& i) { i.DaysLeft = 1; }, {"expires-soon"},
       {.lifetimeSeconds = 6 * kDay}},
      {"last day", [](Inspection& i) { i.DaysLeft = 0; }, {"expires-soon"}, {.lifetimeSeconds = 6 * kDay}},
      {"expired", [](Inspection& i) { i.DaysLeft = -1; }, {"expired"}, {.lifetimeSeconds = 90 * kDay}},
      {"jitter", [](Inspection& i) { i.HandshakeMs = {10, 12, 16.1}; }, {"jitter"}},
      {"wide but under 5 ms", [](Inspection& i) { i.HandshakeMs = {1, 2, 5.9}; }, {}},
      {"5 ms but narrow", [](Inspection& i) { i.HandshakeMs = {100, 110, 106}; }, {}},
      {"all, breaks first",
       [](Inspection& i) {
         // Replaces the whole struct, so nothing of the good site remains. Two codes still stay
         // out: status 0 is no redirect, and -5 days gives "expired" instead of "expires-soon".
         i = {.Http = {.Status = 0, .H3 = true, .Error = "EOF"}, .LargestRecord = 9000, .HelloRetry = true,
              .BrowserGroup = "P-256", .HandshakeMs = {1, 10, 30}, .DaysLeft = -5, .Tickets = {250, 250}};
       },
       {"record-over-8k", "http-error", "refuses-repeat", "expired", "hello-retry", "no-hybrid", "h3-advertised",
        "twin-tickets", "jitter"},
       {.repeatRefused = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new copy each time keeps one case's change from reaching the next.
    Inspection facts = good;
    c.change(facts);
    EXPECT_EQ(InspectionNotes(facts, "site.test", c.inputs), c.want);
  }
}

TEST(InspectionNotes, BreaksBeforeStandsOut) {
  const std::vector<std::string> breaks = {"record-over-8k", "redirect-other-site", "http-error", "refuses-repeat",
                                           "expired"};
  const std::vector<std::string> standsOut = {"hello-retry", "no-hybrid",    "h3-advertised",
                                              "twin-tickets", "expires-soon", "jitter"};
  // Comparing the table in its own order means a new rule must be added here too, with the
  // breaking ones kept ahead of the rest.
  std::vector<std::string> listed;
  for (const NoteRule& rule : kInspectionNotes) listed.emplace_back(rule.code);
  std::vector<std::string> want = breaks;
  want.insert(want.end(), standsOut.begin(), standsOut.end());
  EXPECT_EQ(listed, want);
  for (const std::string& code : breaks) EXPECT_EQ(KindOfNote(code), NoteKind::kBreaks) << code;
  for (const std::string& code : standsOut) EXPECT_EQ(KindOfNote(code), NoteKind::kStandsOut) << code;
  // Where the site sits: seen from elsewhere, or a CDN's front.
  EXPECT_EQ(KindOfNote("other-as"), NoteKind::kStandsOut);
  // Neither this code nor "other-as" is in kInspectionNotes, as the comparison above proves, so
  // KindOfNote has to know codes beyond that table.
  EXPECT_EQ(KindOfNote("anycast"), NoteKind::kBreaks);

  // The kinds are mixed on purpose, as counting must not depend on order: "http-error" and
  // "expired" break, the other three stand out.
  const NoteWeight weight = WeighNotes({"http-error", "jitter", "expired", "no-hybrid", "twin-tickets"});
  EXPECT_EQ(weight.breaks, 2);
  EXPECT_EQ(weight.standsOut, 3);
}

}  // namespace
}  // namespace virelle::scanner
