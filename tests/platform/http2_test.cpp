// Test labels: posix
#include "platform/library/http2.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/os/socket.h"
#include "support/netns.h"
#include "support/child_process.h"
#include "support/nginx.h"
#include "support/tcp_listener.h"
#include "support/test_pki.h"
#include "support/testnet.h"

namespace virelle::platform {
namespace {

using testing::NginxOptions;
using testing::NginxServer;
using testing::TestPKI;

const std::string kNginxAddress = testnet::kHttp2.At(1);
constexpr int kNginxPort = 8080;

// A page longer than the body cap, served from a file (nginx's return takes
// no more than a few kilobytes); returns the directory that holds it.
std::string writeBigPage() {
  std::string dir = TestPKI::Get().dir() + "/http2-pages";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/big.html", std::ios::trunc) << std::string(kHttp2BodyCap * 3 / 2, 'x');
  return dir;
}

// nginx speaking HTTP/2 in clear text: the client only needs a byte stream,
// and the TLS under it is tested on its own.
NginxOptions sites() {
  return {
    .tls = false,
    .sites = {
        {"ok.test", "location / { return 200 \"ok\\n\"; }"},
        {"moved.test", "location / { return 301 https://elsewhere.test/; }"},
        {"missing.test", "location / { return 404; }"},
        {"quic.test", "location / { add_header Alt-Svc 'h3=\":443\"; ma=86400' always; return 200 \"ok\\n\"; }"},
        {"big.test", "root " + writeBigPage() + "; location / { try_files /big.html =404; }"},
        // 444 closes the request without an answer; on HTTP/2 nginx resets
        // the stream.
        {"reset.test", "location / { return 444; }"},
    }};
}

Http2Response get(const std::string& address, const std::string& authority,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  Context ctx = Context::Background().WithTimeout(timeout);
  ErrorOr<TcpConn> conn = DialTCP(ctx, "tcp", address);
  if (!conn.ok()) return {.error = conn.error().message()};
  conn->SetDeadline(*ctx.deadline());
  return Http2Get(ctx, *conn, {.authority = authority, .userAgent = "virelle-scanner-test"});
}

TEST(Http2Get, AnswersOfARealServer) {
  VIRELLE_REQUIRE_NETNS();
  if (!NginxServer::Available()) GTEST_SKIP() << "nginx is not installed";
  auto nginx = NginxServer::Start(kNginxAddress, kNginxPort, TestPKI::Get().Issue({.commonName = "ok.test"}), sites());
  ASSERT_TRUE(nginx.ok()) << nginx.error().message();

  struct Case {
    std::string authority;
    int status;
    std::string location;
    bool h3;
    std::string error;
  };
  const Case cases[] = {
      {"ok.test", 200, "", false, ""},
      {"moved.test", 301, "https://elsewhere.test/", false, ""},
      {"missing.test", 404, "", false, ""},
      {"quic.test", 200, "", true, ""},
      // The body passes the cap: the client stops reading and keeps the answer.
      {"big.test", 200, "", false, ""},
      {"reset.test", 0, "", false, "h2 stream reset: PROTOCOL_ERROR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.authority);
    Http2Response r = get((*nginx)->endpoint(), c.authority);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.location, c.location);
    EXPECT_EQ(r.h3Advertised, c.h3);
    EXPECT_EQ(r.error, c.error);
  }
}

// Node's HTTP/2 server in clear text: an ALTSVC frame on stream 0 for
// alt.test's origin on every connection, one on the request's stream for
// stream.test (h3) and draft.test (a draft only), and SETTINGS of its own.
constexpr const char* kNode = "/usr/bin/node";
const std::string kNodeAddress = testnet::kHttp2.At(1);
constexpr int kNodePort = 8082;
constexpr const char* kAltSvcServer = R"js(
const http2 = require('http2');
const [address, port] = process.argv.slice(1);
const server = http2.createServer({settings: {maxConcurrentStreams: 77, initialWindowSize: 65000}});
server.on('session', (session) => session.altsvc('h3=":443"; ma=86400', 'https://alt.test'));
server.on('stream', (stream, headers) => {
  const authority = headers[':authority'];
  if (authority === 'stream.test') stream.session.altsvc('h3=":443"', stream.id);
  if (authority === 'draft.test') stream.session.altsvc('h3-29=":443"', stream.id);
  stream.respond({':status': 200});
  stream.end('ok\n');
});
server.listen(Number(port), address);
)js";

TEST(Http2Get, AltSvcFramesOfARealServer) {
  VIRELLE_REQUIRE_NETNS();
  if (::access(kNode, X_OK) != 0) GTEST_SKIP() << "node is not installed";
  auto node = testing::StartServer({.argv = {kNode, "-e", kAltSvcServer, kNodeAddress, std::to_string(kNodePort)}},
                                   kNodeAddress, kNodePort);
  ASSERT_TRUE(node.ok()) << node.error().message();
  const std::string endpoint = std::string(kNodeAddress) + ":" + std::to_string(kNodePort);
  struct Case {
    std::string authority;
    bool h3;
  };
  const Case cases[] = {{"alt.test", true}, {"stream.test", true}, {"draft.test", false}, {"other.test", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.authority);
    Http2Response r = get(endpoint, c.authority);
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.h3Advertised, c.h3);
    // Node's own parameters and ours, in its order.
    std::vector<Http2Setting> ours;
    for (const Http2Setting& setting : r.settings) {
      if (setting.id == 3 || setting.id == 4) ours.push_back(setting);
    }
    EXPECT_EQ(ours, (std::vector<Http2Setting>{{3, 77}, {4, 65000}}));
  }
}

// A peer that accepts one connection and then does `act` with its socket.
template <class Act>
Http2Response againstPeer(Act act, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto listener = testing::TcpListener::Listen(testnet::kHttp2.At(2));
  EXPECT_EQ(listener.error(), "");
  std::thread peer([&] {
    testing::UniqueFd fd = listener.Accept();
    if (fd.get() >= 0) act(fd.get());
  });
  Http2Response r = get(listener.address(), "peer.test", timeout);
  peer.join();
  return r;
}

// Reads until the client has sent its preface and request (or gone).
void drain(int fd) {
  char buffer[4096];
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  (void)::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
}

void sendBytes(int fd, std::string_view bytes) { (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

// Frames written out by hand (RFC 9113, section 4.1): the server side of a
// failure is a few fixed bytes.
const std::string kEmptySettings("\0\0\0\x04\0\0\0\0\0", 9);
const std::string kGoawayProtocolError("\0\0\x08\x07\0\0\0\0\0" "\0\0\0\0" "\0\0\0\x01", 17);

TEST(Http2Get, NoAnswer) {
  VIRELLE_REQUIRE_NETNS();
  struct Case {
    const char* name;
    void (*act)(int fd);
    std::string error;  // the start of the error: nghttp2's own words follow it
  };
  const Case cases[] = {
      {"goaway", [](int fd) { drain(fd); sendBytes(fd, kEmptySettings + kGoawayProtocolError); },
       "h2 goaway: PROTOCOL_ERROR"},
      {"closes", [](int fd) { drain(fd); }, "EOF"},
      {"not h2", [](int fd) { drain(fd); sendBytes(fd, "HTTP/1.1 400 Bad Request\r\n\r\n"); },
       "h2 protocol error: "},
      {"silent", [](int fd) { std::this_thread::sleep_for(std::chrono::milliseconds(800)); (void)fd; },
       "i/o timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Http2Response r = againstPeer(c.act, std::chrono::milliseconds(400));
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.error.starts_with(c.error)) << r.error;
  }
}

TEST(AltSvcAdvertisesH3, Values) {
  struct Case {
    std::string value;
    bool h3;
  };
  const Case cases[] = {
      {"h3=\":443\"", true},
      {"h3=\":443\"; ma=86400, h3-29=\":443\"", true},
      {"h3-29=\":443\"; ma=3600, h3=\":443\"", true},
      {"  h3 = \":8443\"", true},
      {"h%33=\":443\"", true},  // a protocol-id is percent-encoded
      // Drafts alone do not count: browsers no longer speak them.
      {"h2=\":443\", h3-29=\":443\"; ma=3600", false},
      {"h3-Q050=\":443\"", false},
      {"h3%=\":443\"", false},
      {"clear", false},
      {"h2=\":443\"", false},
      {"h3x=\":443\"", false},
      {"h3-=\":443\"", false},
      {"quic=\"h3=:443\"", false},
      {"h2=\"h3=,x\", hq=\":443\"", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(AltSvcAdvertisesH3(c.value), c.h3);
  }
}

// ---- the exchange fed by hand: what the server's bytes become ----

// A frame (RFC 9113, 4.1).
std::string frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string f;
  const size_t n = payload.size();
  f += static_cast<char>(n >> 16);
  f += static_cast<char>(n >> 8);
  f += static_cast<char>(n);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>(stream >> shift);
  f.append(payload);
  return f;
}

constexpr uint8_t kData = 0, kHeaders = 1, kSettings = 4, kContinuation = 9, kAltSvc = 10;
constexpr uint8_t kEndStream = 1, kEndHeaders = 4;

// An HPACK integer with an N-bit prefix (RFC 7541, 5.1) after `high`.
std::string hpackInt(uint8_t high, int prefixBits, size_t value) {
  const size_t max = (size_t{1} << prefixBits) - 1;
  std::string out;
  if (value < max) return out += static_cast<char>(high | value), out;
  out += static_cast<char>(high | max);
  value -= max;
  while (value >= 128) {
    out += static_cast<char>(0x80 | (value % 128));
    value /= 128;
  }
  out += static_cast<char>(value);
  return out;
}

// A literal header with a new name, added to the dynamic table when
// `indexed` (RFC 7541, 6.2.1 and 6.2.2).
std::string hpackLiteral(std::string_view name, std::string_view value, bool indexed = false) {
  std::string out = indexed ? std::string(1, '\x40') : std::string(1, '\0');
  out += hpackInt(0, 7, name.size());
  out.append(name);
  out += hpackInt(0, 7, value.size());
  out.append(value);
  return out;
}

const std::string kStatus200 = "\x88";  // static table entry 8
const std::string kNewestEntry = "\xbe";  // the first dynamic table entry, index 62

// A header block on stream 1 cut into a HEADERS frame and CONTINUATION
// frames of at most 16,384 bytes, ending the stream.
std::string headerBlock(std::string_view block) {
  constexpr size_t kMaxFrame = 16384;
  std::string out;
  for (size_t at = 0; at == 0 || at < block.size(); at += kMaxFrame) {
    const bool last = at + kMaxFrame >= block.size();
    out += frame(at == 0 ? kHeaders : kContinuation,
                 static_cast<uint8_t>((at == 0 ? kEndStream : 0) | (last ? kEndHeaders : 0)), 1,
                 block.substr(at, kMaxFrame));
  }
  return out;
}

// An ALTSVC frame's payload (RFC 7838, 4).
std::string altSvcPayload(std::string_view origin, std::string_view value) {
  std::string p;
  p += static_cast<char>(origin.size() >> 8);
  p += static_cast<char>(origin.size());
  p.append(origin);
  p.append(value);
  return p;
}

std::string setting(uint16_t id, uint32_t value) {
  std::string p;
  p += static_cast<char>(id >> 8);
  p += static_cast<char>(id);
  for (int shift = 24; shift >= 0; shift -= 8) p += static_cast<char>(value >> shift);
  return p;
}

struct Fed {
  Http2Response response;
  size_t altSvcParses = 0;
};

// Runs an exchange for "site.test" on `server`'s bytes, in pieces as reads
// would cut them.
Fed feed(std::string_view server, size_t piece = 4096) {
  auto exchange = Http2Exchange::Start({.authority = "site.test", .userAgent = "test"});
  EXPECT_TRUE(exchange.ok());
  Http2Exchange& x = **exchange;
  (void)x.TakeOutgoing();
  for (size_t at = 0; at < server.size() && !x.done(); at += piece) {
    x.Receive(server.substr(at, piece));
    (void)x.TakeOutgoing();
  }
  if (!x.done()) x.Abandon("EOF");
  return {x.response(), x.altSvcParses()};
}

const std::string kServerPreface = frame(kSettings, 0, 0, "");

TEST(Http2Exchange, RecordsTheServersSettingsAsSent) {
  // Unknown identifiers and a repeat stay, in their order, however the
  // reads cut the frame; a later SETTINGS frame is not the server's first.
  const std::string first = setting(3, 100) + setting(0x0a0a, 7) + setting(4, 65536) + setting(3, 128);
  for (size_t piece : {1, 7, 4096}) {
    SCOPED_TRACE(piece);
    const Fed fed = feed(
        frame(kSettings, 0, 0, first) + frame(kSettings, 0, 0, setting(1, 0)) + headerBlock(kStatus200), piece);
    EXPECT_EQ(fed.response.status, 200);
    EXPECT_EQ(fed.response.settings,
              (std::vector<Http2Setting>{{3, 100}, {0x0a0a, 7}, {4, 65536}, {3, 128}}));
  }

  // Kept when no response comes; none when the server's first frame had
  // none or was something else.
  EXPECT_EQ(feed(frame(kSettings, 0, 0, setting(5, 16384))).response.settings,
            (std::vector<Http2Setting>{{5, 16384}}));
  EXPECT_EQ(feed(kServerPreface + headerBlock(kStatus200)).response.settings, std::vector<Http2Setting>{});
  const Fed notSettings = feed(headerBlock(kStatus200) + frame(kSettings, 0, 0, setting(3, 1)));
  EXPECT_EQ(notSettings.response.settings, std::vector<Http2Setting>{});
  EXPECT_EQ(notSettings.response.status, 0);
}

// RFC 7838, 4: on stream 0 the frame names its origin, on a stream it is
// that stream's. Before or after the response's headers, it counts like the
// header.
TEST(Http2Exchange, AltSvcFramesCountLikeTheHeader) {
  const std::string altsvc = "h3=\":443\"; ma=86400";
  struct Case {
    const char* name;
    std::string server;
    bool h3;
  };
  const Case cases[] = {
      {"our origin, before the headers",
       kServerPreface + frame(kAltSvc, 0, 0, altSvcPayload("https://site.test", altsvc)) + headerBlock(kStatus200),
       true},
      {"our origin with a port, in capitals",
       kServerPreface + frame(kAltSvc, 0, 0, altSvcPayload("HTTPS://Site.Test:443", altsvc)) +
           headerBlock(kStatus200),
       true},
      {"our stream",
       kServerPreface + frame(kAltSvc, 0, 1, altSvcPayload("", altsvc)) + headerBlock(kStatus200), true},
      {"after the headers, before the body ends",
       kServerPreface + frame(kHeaders, kEndHeaders, 1, kStatus200) +
           frame(kAltSvc, 0, 0, altSvcPayload("https://site.test", altsvc)) + frame(kData, kEndStream, 1, "ok"),
       true},
      {"another origin",
       kServerPreface + frame(kAltSvc, 0, 0, altSvcPayload("https://other.test", altsvc)) +
           headerBlock(kStatus200),
       false},
      {"a draft only",
       kServerPreface + frame(kAltSvc, 0, 0, altSvcPayload("https://site.test", "h3-29=\":443\"")) +
           headerBlock(kStatus200),
       false},
      {"stream 0 without an origin",
       kServerPreface + frame(kAltSvc, 0, 0, altSvcPayload("", altsvc)) + headerBlock(kStatus200), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Fed fed = feed(c.server);
    EXPECT_EQ(fed.response.status, 200);
    EXPECT_EQ(fed.response.h3Advertised, c.h3);
  }
}

// HPACK lets a server repeat a long value for a byte a time: 16,000
// references to one alt-svc value of 4,000 commas are parsed once, however
// the reads cut them.
TEST(Http2Exchange, RepeatedAltSvcValueIsParsedOnce) {
  std::string block = kStatus200 + hpackLiteral("alt-svc", std::string(4000, ','), /*indexed=*/true);
  block.append(16000, kNewestEntry[0]);
  for (size_t piece : {size_t{1} << 20, size_t{997}}) {
    SCOPED_TRACE(piece);
    const Fed fed = feed(kServerPreface + headerBlock(block), piece);
    EXPECT_EQ(fed.response.status, 200);
    EXPECT_FALSE(fed.response.h3Advertised);
    EXPECT_EQ(fed.altSvcParses, 1u);
  }
}

// Past kHttp2HeaderBlockBudget decoded bytes the rest of a block is not
// looked at; a block within it is read whole.
TEST(Http2Exchange, HeaderBlockHasABudget) {
  const std::string filler = hpackLiteral("x-filler", std::string(1000, 'f'));
  auto blockWith = [&](size_t fillers) {
    std::string block = hpackLiteral(":status", "301");
    for (size_t i = 0; i < fillers; ++i) block += filler;
    return block + hpackLiteral("location", "/next") + hpackLiteral("alt-svc", "h3=\":443\"");
  };
  const size_t within = kHttp2HeaderBlockBudget / 1008 - 2, past = kHttp2HeaderBlockBudget / 1008 + 1;
  const Fed near = feed(kServerPreface + headerBlock(blockWith(within)));
  EXPECT_EQ(near.response.status, 301);
  EXPECT_EQ(near.response.location, "/next");
  EXPECT_TRUE(near.response.h3Advertised);

  const Fed far = feed(kServerPreface + headerBlock(blockWith(past)));
  EXPECT_EQ(far.response.status, 301);
  EXPECT_EQ(far.response.location, "");
  EXPECT_FALSE(far.response.h3Advertised);
  EXPECT_EQ(far.altSvcParses, 0u);
}

// Text from the server is stored as the table shows it: valid UTF-8, its
// control characters escaped, at most kHttp2ServerTextCap bytes.
TEST(Http2Exchange, ServerTextIsInertAndCut) {
  const Fed escaped = feed(kServerPreface + headerBlock(hpackLiteral(":status", "302") +
                                                      hpackLiteral("location", "https://site.test/\xff\u202ex")));
  EXPECT_EQ(escaped.response.location, "https://site.test/\ufffd\\u202ex");

  // nghttp2 refuses a value with a control character and quotes it.
  const Fed quoted = feed(kServerPreface + headerBlock(hpackLiteral(":status", "302") +
                                                     hpackLiteral("location", "/\x1b[2J\xff")));
  EXPECT_EQ(quoted.response.status, 0);
  EXPECT_NE(quoted.response.error.find("value: [/\\x1b[2J\ufffd]"), std::string::npos) << quoted.response.error;

  const Fed longOne =
      feed(kServerPreface + headerBlock(hpackLiteral(":status", "302") +
                                        hpackLiteral("location", "/" + std::string(5000, 'a'))));
  EXPECT_EQ(longOne.response.location, "/" + std::string(kHttp2ServerTextCap - 1, 'a'));

  // No character and no escape is cut in two: U+FFFD is three bytes.
  const Fed atTheCap = feed(kServerPreface + headerBlock(hpackLiteral(":status", "302") +
                                                       hpackLiteral("location", "/" + std::string(kHttp2ServerTextCap - 3, 'a') + "\xff")));
  EXPECT_EQ(atTheCap.response.location, "/" + std::string(kHttp2ServerTextCap - 3, 'a'));
}

}  // namespace
}  // namespace virelle::platform
