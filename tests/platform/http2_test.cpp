#include "platform/library/http2.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/os/socket.h"
#include "support/netns.h"
#include "support/nginx.h"
#include "support/tcp_listener.h"
#include "support/test_pki.h"

namespace virelle::platform {
namespace {

using testing::NginxOptions;
using testing::NginxServer;
using testing::TestPKI;

constexpr const char* kNginxAddress = "127.30.2.1";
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

// A peer that accepts one connection and then does `act` with its socket.
template <class Act>
Http2Response againstPeer(Act act, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto listener = testing::TcpListener::Listen("127.30.2.2");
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
      {"h2=\":443\", h3-29=\":443\"; ma=3600", true},
      {"  h3 = \":8443\"", true},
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

}  // namespace
}  // namespace virelle::platform
