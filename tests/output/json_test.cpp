#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "output/output.h"
#include "platform/base/io.h"
#include "sample_results.h"

namespace virelle::output {
namespace {

std::string json(const std::vector<scanner::Result>& results, bool indent) {
  platform::StringWriter out;
  EXPECT_TRUE(WriteJSON(out, results, indent).ok());
  return out.str();
}

TEST(WriteJSONTest, IndentedGolden) {
  EXPECT_EQ(json({samples::Feasible(), samples::Infeasible(), samples::Rejected()}, true),
            R"([
  {
    "target": "example.test:443",
    "host": "example.test",
    "ip": "127.0.0.1",
    "port": 443,
    "feasible": true,
    "privateTarget": false,
    "directIP": true,
    "tls13": true,
    "tlsVersion": "1.3",
    "h2": true,
    "alpn": "h2",
    "x25519": true,
    "curveID": "X25519MLKEM768",
    "certValid": true,
    "certChainValid": true,
    "certSubject": "example.test",
    "certIssuer": "Virelle Test CA",
    "notAfter": "2030-01-02T03:04:05Z",
    "serverNames": [
      "example.test",
      "www.example.test"
    ],
    "latencyMs": 1234,
    "reason": ""
  },
  {
    "target": "old.test:8443",
    "host": "",
    "ip": "",
    "port": 8443,
    "feasible": false,
    "privateTarget": true,
    "directIP": false,
    "tls13": false,
    "tlsVersion": "1.2",
    "h2": false,
    "alpn": "",
    "x25519": false,
    "curveID": "P-256",
    "certValid": false,
    "certChainValid": true,
    "certSubject": "old.test",
    "certIssuer": "Old CA",
    "notAfter": "2029-12-31T23:59:59Z",
    "serverNames": [],
    "latencyMs": 87,
    "reason": "no ALPN h2"
  },
  {
    "target": "bad:port",
    "host": "",
    "ip": "",
    "port": 0,
    "feasible": false,
    "privateTarget": false,
    "directIP": false,
    "tls13": false,
    "tlsVersion": "",
    "h2": false,
    "alpn": "",
    "x25519": false,
    "curveID": "",
    "certValid": false,
    "certChainValid": false,
    "certSubject": "",
    "certIssuer": "",
    "notAfter": "",
    "serverNames": null,
    "latencyMs": 0,
    "reason": "invalid port \"port\""
  }
]
)");
}

TEST(WriteJSONTest, CompactGolden) {
  EXPECT_EQ(
      json(samples::Standard(), false),
      R"([{"target":"example.test:443","host":"example.test","ip":"127.0.0.1","port":443,"feasible":true,"privateTarget":false,"directIP":true,"tls13":true,"tlsVersion":"1.3","h2":true,"alpn":"h2","x25519":true,"curveID":"X25519MLKEM768","certValid":true,"certChainValid":true,"certSubject":"example.test","certIssuer":"Virelle Test CA","notAfter":"2030-01-02T03:04:05Z","serverNames":["example.test","www.example.test"],"latencyMs":1234,"reason":""},)"
      R"({"target":"old.test:8443","host":"","ip":"","port":8443,"feasible":false,"privateTarget":true,"directIP":false,"tls13":false,"tlsVersion":"1.2","h2":false,"alpn":"","x25519":false,"curveID":"P-256","certValid":false,"certChainValid":true,"certSubject":"old.test","certIssuer":"Old CA","notAfter":"2029-12-31T23:59:59Z","serverNames":[],"latencyMs":87,"reason":"no ALPN h2"},)"
      R"({"target":"bad:port","host":"","ip":"","port":0,"feasible":false,"privateTarget":false,"directIP":false,"tls13":false,"tlsVersion":"","h2":false,"alpn":"","x25519":false,"curveID":"","certValid":false,"certChainValid":false,"certSubject":"","certIssuer":"","notAfter":"","serverNames":null,"latencyMs":0,"reason":"invalid port \"port\""},)"
      R"({"target":"日本語.test:443","host":"日本語.test","ip":"::1","port":443,"feasible":false,"privateTarget":false,"directIP":false,"tls13":true,"tlsVersion":"1.3","h2":true,"alpn":"h2","x25519":true,"curveID":"X25519","certValid":true,"certChainValid":true,"certSubject":"日本語.test","certIssuer":"Ünïcode CA","notAfter":"2031-05-06T07:08:09Z","serverNames":["日本語.test"],"latencyMs":5,"reason":"名前 ✔ ok"}])"
      "\n");
}

// The inspection member, after every other, in both forms; the members before
// it print as in a row without one.
TEST(WriteJSONTest, InspectionMember) {
  std::string plainIndented = json({samples::Feasible()}, true);
  EXPECT_EQ(json({samples::Inspected()}, true),
            plainIndented.substr(0, plainIndented.find("\"reason\": \"\"")) +
                R"("reason": "",
    "inspection": {
      "http": {
        "status": 301,
        "location": "https://other.test/?a=1\u0026b=\"2\"",
        "h3": true,
        "error": ""
      },
      "largestRecord": 9123,
      "serverFlightBytes": 12045,
      "helloRetry": true,
      "browserGroup": "X25519",
      "handshakeMs": {
        "min": 1.2,
        "median": 3.0,
        "max": 10.5
      },
      "ocspStapled": false,
      "daysLeft": -2,
      "notes": [
        "record-over-8k",
        "redirect-other-site",
        "hello-retry",
        "no-hybrid",
        "h3-advertised",
        "expires-soon",
        "jitter"
      ],
      "client": "chrome",
      "certificateBytes": 9001,
      "ocspResponder": true,
      "tickets": [
        250,
        250
      ],
      "h2Settings": {
        "3": 100,
        "4": 65536
      },
      "acceptedNames": [
        "example.test",
        "www.example.test"
      ],
      "noSni": false,
      "errors": [
        {
          "handshake": "no-sni",
          "error": "TLS handshake failed: alert \"unrecognized name\""
        }
      ]
    }
  }
]
)");

  platform::StringWriter line;
  ASSERT_TRUE(WriteJSONLine(line, samples::Inspected()).ok());
  std::string plain = json({samples::Feasible()}, false);
  EXPECT_EQ(line.str(), plain.substr(1, plain.size() - 4) +
                            R"(,"inspection":{"http":{"status":301,"location":"https://other.test/?a=1\u0026b=\"2\"",)"
                            R"("h3":true,"error":""},"largestRecord":9123,"serverFlightBytes":12045,"helloRetry":true,)"
                            R"("browserGroup":"X25519","handshakeMs":{"min":1.2,"median":3.0,"max":10.5},)"
                            R"("ocspStapled":false,"daysLeft":-2,"notes":["record-over-8k","redirect-other-site",)"
                            R"("hello-retry","no-hybrid","h3-advertised","expires-soon","jitter"],)"
                            R"("client":"chrome","certificateBytes":9001,"ocspResponder":true,"tickets":[250,250],)"
                            R"("h2Settings":{"3":100,"4":65536},"acceptedNames":["example.test","www.example.test"],)"
                            R"("noSni":false,"errors":[{"handshake":"no-sni",)"
                            R"("error":"TLS handshake failed: alert \"unrecognized name\""}]}})"
                            "\n");
}

// Facts that are unknown print as null, empty lists as empty containers, in
// both forms.
TEST(WriteJSONTest, UnknownInspectionFacts) {
  std::string plain = json({samples::Feasible()}, false);
  const std::string compact =
      plain.substr(0, plain.size() - 3) +
      R"(,"inspection":{"http":{"status":0,"location":"","h3":false,"error":"h2 goaway: PROTOCOL_ERROR"},)"
      R"("largestRecord":4100,"serverFlightBytes":5200,"helloRetry":null,"browserGroup":"",)"
      R"("handshakeMs":{"min":2.0,"median":2.5,"max":3.0},"ocspStapled":null,"daysLeft":60,)"
      R"("notes":["http-error","refuses-repeat"],"client":"firefox","certificateBytes":null,)"
      R"("ocspResponder":false,"tickets":[],"h2Settings":{},"acceptedNames":["example.test"],"noSni":false,)"
      R"("errors":[{"handshake":"browser","error":"connection failed: connection refused"},)"
      R"({"handshake":"plain","error":"TLS handshake failed: i/o timeout"}]}}])"
      "\n";
  EXPECT_EQ(json({samples::InspectedUnknowns()}, false), compact);

  const std::string indented = json({samples::InspectedUnknowns()}, true);
  for (const char* member : {"\n      \"helloRetry\": null,\n", "\n      \"ocspStapled\": null,\n",
                             "\n      \"certificateBytes\": null,\n", "\n      \"tickets\": [],\n",
                             "\n      \"h2Settings\": {},\n",
                             "\n      \"errors\": [\n        {\n          \"handshake\": \"browser\",\n"
                             "          \"error\": \"connection failed: connection refused\"\n        },\n"
                             "        {\n          \"handshake\": \"plain\",\n"}) {
    EXPECT_NE(indented.find(member), std::string::npos) << member;
  }
}

TEST(WriteJSONTest, EmptyListIsAnEmptyArray) {
  EXPECT_EQ(json({}, false), "[]\n");
  EXPECT_EQ(json({}, true), "[]\n");
}

// The reason is the last member, so each document ends with its encoding.
TEST(WriteJSONTest, EscapesStringsTheSameInBothForms) {
  struct Case {
    const char* name;
    std::string value;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"quote and backslash", R"(say "hi" \ ok)", R"("say \"hi\" \\ ok")"},
      {"short escapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"other C0 controls", std::string("\x01\x1f\x0b\x1b\x00", 5),
       R"("\u0001\u001f\u000b\u001b\u0000")"},
      {"markup and a line feed", "a<b>&c\nnext", R"("a\u003cb\u003e\u0026c\nnext")"},
      {"line and paragraph separators", "\u2028\u2029", R"("\u2028\u2029")"},
      {"invalid bytes become raw U+FFFD, one each", "x\xffy\xe2\x9c",
       "\"x\uFFFDy\uFFFD\uFFFD\""},
      {"DEL, C1, other non-ASCII and slash are raw", "\x7f\xc2\x9b é 日 ✔ \u202e /",
       "\"\x7f\xc2\x9b é 日 ✔ \u202e /\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scanner::Result r;
    r.Reason = c.value;
    const std::string compact = json({r}, false);
    const std::string compactTail = "\"reason\":" + c.want + "}]\n";
    ASSERT_GE(compact.size(), compactTail.size());
    EXPECT_EQ(compact.substr(compact.size() - compactTail.size()), compactTail);
    const std::string indented = json({r}, true);
    const std::string indentedTail = "\n    \"reason\": " + c.want + "\n  }\n]\n";
    ASSERT_GE(indented.size(), indentedTail.size());
    EXPECT_EQ(indented.substr(indented.size() - indentedTail.size()), indentedTail);
  }
}

}  // namespace
}  // namespace virelle::output
