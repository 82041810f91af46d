#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "faulty_writers.h"
#include "output/output.h"
#include "platform/base/io.h"
#include "sample_results.h"

namespace virelle::output {
namespace {

const std::string kHeader =
    "target,host,ip,port,feasible,directIP,tlsVersion,alpn,curveID,certValid,certChainValid,"
    "certSubject,certIssuer,notAfter,serverNames,latencyMs,reason\n";

std::string csv(const std::vector<scanner::Result>& results) {
  platform::StringWriter out;
  EXPECT_TRUE(WriteCSV(out, results).ok());
  return out.str();
}

TEST(WriteCSVTest, Golden) {
  EXPECT_EQ(csv(samples::Standard()),
            kHeader +
                "example.test:443,example.test,127.0.0.1,443,true,true,1.3,h2,X25519MLKEM768,true,"
                "true,example.test,Virelle Test CA,2030-01-02T03:04:05Z,"
                "example.test;www.example.test,1234,\n"
                "old.test:8443,,,8443,false,false,1.2,,P-256,false,true,old.test,Old CA,"
                "2029-12-31T23:59:59Z,,87,no ALPN h2\n"
                "bad:port,,,0,false,false,,,,false,false,,,,,0,\"invalid port \"\"port\"\"\"\n"
                "日本語.test:443,日本語.test,::1,443,false,false,1.3,h2,X25519,true,true,日本語.test,"
                "Ünïcode CA,2031-05-06T07:08:09Z,日本語.test,5,名前 ✔ ok\n");
}

// With the inspection's columns: after the reason, filled for an inspected
// row and empty for one that was not; an inspected row in a plain CSV adds
// nothing.
TEST(WriteCSVTest, InspectionColumns) {
  platform::StringWriter out;
  ASSERT_TRUE(WriteCSV(out, {samples::Inspected(), samples::Rejected()}, /*inspectColumns=*/true).ok());
  const std::string plain = csv({samples::Feasible(), samples::Rejected()});
  const size_t firstRowEnd = plain.find('\n', kHeader.size());
  EXPECT_EQ(out.str(),
            kHeader.substr(0, kHeader.size() - 1) +
                ",httpStatus,httpLocation,httpH3,httpError,largestRecord,serverFlightBytes,helloRetry,"
                "browserGroup,handshakeMsMin,handshakeMsMedian,handshakeMsMax,ocspStapled,daysLeft,notes,"
                "client,certificateBytes,ocspResponder,tickets,h2Settings,acceptedNames,noSni,errors\n" +
                plain.substr(kHeader.size(), firstRowEnd - kHeader.size()) +
                ",301,\"https://other.test/?a=1&b=\"\"2\"\"\",true,,9123,12045,true,X25519,1.2,3.0,10.5,false,-2,"
                "record-over-8k;redirect-other-site;hello-retry;no-hybrid;h3-advertised;expires-soon;jitter,"
                "chrome,9001,true,250;250,3=100;4=65536,example.test;www.example.test,false,"
                "\"no-sni=TLS handshake failed: alert \"\"unrecognized name\"\"\"\n" +
                plain.substr(firstRowEnd + 1, plain.size() - firstRowEnd - 2) + ",,,,,,,,,,,,,,,,,,,,,,\n");
  EXPECT_EQ(csv({samples::Inspected()}), csv({samples::Feasible()}));
}

// Unknown facts are empty cells; the failed handshakes are one cell.
TEST(WriteCSVTest, UnknownInspectionFacts) {
  platform::StringWriter out;
  ASSERT_TRUE(WriteCSV(out, {samples::InspectedUnknowns()}, /*inspectColumns=*/true).ok());
  const std::string plain = csv({samples::Feasible()});
  EXPECT_EQ(out.str().substr(out.str().find('\n') + 1),
            plain.substr(kHeader.size(), plain.size() - kHeader.size() - 1) +
                ",0,,false,h2 goaway: PROTOCOL_ERROR,4100,5200,,,2.0,2.5,3.0,,60,http-error;refuses-repeat,"
                "firefox,,false,,,example.test,false,"
                "browser=connection failed: connection refused;plain=TLS handshake failed: i/o timeout\n");
}

// The reason is the last column, so every row is this prefix, the field and
// a line feed.
TEST(WriteCSVTest, QuotesOnlyWhenNeeded) {
  const std::string prefix = "t,,,0,false,false,,,,false,false,,,,,0,";
  struct Case {
    const char* name;
    std::string field;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty field is nothing", "", ""},
      {"plain text with inner space", "no ALPN h2", "no ALPN h2"},
      {"comma", "a,b", "\"a,b\""},
      {"quote doubled", "say \"hi\"", "\"say \"\"hi\"\"\""},
      {"line feed kept bare inside quotes", "one\ntwo", "\"one\ntwo\""},
      {"carriage return kept bare inside quotes", "one\rtwo", "\"one\rtwo\""},
      {"leading space", " x", "\" x\""},
      {"leading tab", "\tx", "\"\tx\""},
      {"leading no-break space", "\u00a0x", "\"\u00a0x\""},
      {"leading U+0085", "\u0085x", "\"\u0085x\""},
      {"leading ideographic space", "\u3000x", "\"\u3000x\""},
      {"a lone 0x85 byte is invalid, not white space", "\x85x", "\x85x"},
      {"invalid leading byte", "\xffx", "\xffx"},
      {"exactly backslash and full stop", "\\.", "\"\\.\""},
      {"backslash and full stop within more text", "\\.x", "\\.x"},
      {"backslash and full stop at the end", "a\\.", "a\\."},
      {"markup and semicolons are plain", "<a>&b;c", "<a>&b;c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scanner::Result r;
    r.Target = "t";
    r.Reason = c.field;
    EXPECT_EQ(csv({r}), kHeader + prefix + c.want + "\n");
  }
}

// Output reaches the stream in 4096-byte pieces; once a write fails nothing
// more is offered and the first error is returned.
TEST(WriteCSVTest, BuffersAndKeepsTheFirstError) {
  const std::vector<scanner::Result> many(200, samples::Feasible());
  const std::string whole = csv(many);
  ASSERT_GT(whole.size(), 3 * 4096u);

  test_streams::FailingWriter recorder(SIZE_MAX);
  ASSERT_TRUE(WriteCSV(recorder, many).ok());
  EXPECT_EQ(recorder.taken, whole);
  for (size_t i = 0; i + 1 < recorder.offered.size(); ++i) EXPECT_EQ(recorder.offered[i], 4096u);

  test_streams::FailingWriter failing(1);
  EXPECT_TRUE(WriteCSV(failing, many).Is(failing.err));
  EXPECT_EQ(failing.offered.size(), 2u);
  EXPECT_EQ(failing.taken, whole.substr(0, 4096));
}

}  // namespace
}  // namespace virelle::output
