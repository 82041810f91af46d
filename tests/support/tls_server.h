// An in-process OpenSSL TLS server on a loopback address, for tests that need
// a real peer: one thread accepts, one thread per connection serves. It can
// be set to offer chosen versions, ALPN protocols and groups, to present any
// Credential from the test PKI, to delay or withhold the handshake, to reset
// the connection at once, to send tickets and data unasked, and to read a
// PROXY protocol header (v1 or v2) before the handshake. It counts
// connections (also those open at the same time, and those a client reset)
// and records what clients sent. Stopped and joined when destroyed.
//
//   auto server = TLSServer::Start({.address = "127.30.0.5"}, cred);
//   ASSERT_TRUE(server.ok()) << server.error().message();
//   ... probe (*server)->endpoint() ...
//   EXPECT_EQ((*server)->handshakes(), 1);
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/library/internal/openssl.h"
#include "platform/base/error.h"
#include "platform/library/tls.h"
#include "support/test_pki.h"

namespace virelle::testing {

// What the server does with an accepted connection.
enum class ServerMode {
  kHandshake,  // (after the delay) complete the handshake, then wait for the client to close
  kStall,      // accept and never speak; read and drop whatever arrives
  kReset,      // reset the connection (TCP RST) as soon as the client has sent something
  kClose,      // close at once, cleanly (the client reads EOF)
  // answer the ClientHello with HelloRequest records (a TLS 1.2 server's
  // "start again", which a client ignores before the ServerHello) without
  // end, until the client goes
  kHelloRequestFlood,
};

struct TLSServerConfig {
  std::string address = "127.0.0.1";  // an IPv4 or IPv6 literal
  int port = 0;                       // 0: an ephemeral port
  int minVersion = TLS1_2_VERSION;
  int maxVersion = TLS1_3_VERSION;
  // Protocols the server will select, in its order of preference; empty: it
  // selects none (and sends no ALPN extension).
  std::vector<std::string> alpn = {"h2", "http/1.1"};
  // OpenSSL groups list ("P-256"). X25519 by default so results do not
  // depend on the OpenSSL version; empty: that version's own default.
  std::string groups = "X25519";
  ServerMode mode = ServerMode::kHandshake;
  // The mode of every connection after the first; unset: `mode` for all.
  std::optional<ServerMode> laterMode;
  std::chrono::milliseconds handshakeDelay{0};  // wait this long after accept
  bool expectProxyHeader = false;  // read a PROXY v1/v2 header first; close on anything else
  // After a completed handshake, send session tickets without end, until
  // the client goes.
  bool floodTickets = false;
  // Session tickets to send after a completed handshake, as servers do
  // unasked; none by default.
  int tickets = 0;
  // Application data to send, unasked, after a completed handshake and its
  // tickets (as an HTTP/2 server sends its settings).
  std::string sendAfterHandshake;
  // Bytes to staple as the OCSP response to a client that asks for one.
  std::optional<std::string> staple;
};

// One PROXY header as received, with the connection's addresses as the
// server saw them.
struct ReceivedProxyHeader {
  std::string bytes;       // the whole header, exactly as sent
  std::string peerIP;      // the client's address (canonical text)
  int peerPort = 0;
  std::string localIP;     // the server's address
  int localPort = 0;
};

class TLSServer {
 public:
  // Binds, listens and starts serving. Fails with the socket error when the
  // address cannot be bound, or OpenSSL's when the settings are refused.
  static platform::ErrorOr<std::unique_ptr<TLSServer>> Start(const TLSServerConfig& config,
                                                            const Credential& credential);
  ~TLSServer();
  TLSServer(const TLSServer&) = delete;
  TLSServer& operator=(const TLSServer&) = delete;

  // The address literal it listens on.
  const std::string& address() const { return config_.address; }
  // The port it listens on (the chosen one when ephemeral).
  int port() const { return port_; }
  // "address:port", with an IPv6 address in brackets.
  std::string endpoint() const;

  // Connections accepted so far.
  int64_t accepted() const { return accepted_.load(); }
  // Handshakes completed so far.
  int64_t handshakes() const { return handshakes_.load(); }
  // Connections open right now.
  int64_t openConnections() const { return open_.load(); }
  // The largest number of connections that were open at the same time.
  int64_t maxConcurrent() const { return maxOpen_.load(); }
  // Connections of completed handshakes that the client ended with a reset
  // (TCP RST) instead of a FIN.
  int64_t resets() const { return resets_.load(); }
  // The bytes of tickets and data the last connection was sent after its
  // handshake, once they are all written; 0 until then.
  int64_t unaskedBytes() const { return unaskedBytes_.load(); }
  // The server names sent by clients of completed handshakes, in order;
  // "" for a handshake without the server-name extension.
  std::vector<std::string> serverNames() const;
  // The PROXY headers received, in order.
  std::vector<ReceivedProxyHeader> proxyHeaders() const;

  // Stops accepting, ends every connection and waits for the workers, so
  // the counts and records above are final. The destructor calls it.
  void Stop();

 private:
  TLSServer(TLSServerConfig config, platform::SslCtxPtr ctx, int listenFd, int port);
  void acceptLoop();
  void serve(int fd, ServerMode mode);
  bool readProxyHeader(int fd);

  const TLSServerConfig config_;
  const std::string alpnWire_;  // the preference list in ALPN wire format
  platform::SslCtxPtr ctx_;
  int listenFd_;
  int wakeFd_;  // an eventfd that wakes the accept loop at stop
  int port_;

  std::atomic<int64_t> accepted_{0};
  std::atomic<int64_t> handshakes_{0};
  std::atomic<int64_t> open_{0};
  std::atomic<int64_t> maxOpen_{0};
  std::atomic<int64_t> resets_{0};
  std::atomic<int64_t> unaskedBytes_{0};

  mutable std::mutex mu_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::set<int> openFds_;
  std::vector<std::thread> workers_;
  std::vector<std::string> serverNames_;
  std::vector<ReceivedProxyHeader> proxyHeaders_;
  std::thread acceptThread_;

  friend int selectAlpn(SSL*, const unsigned char**, unsigned char*, const unsigned char*, unsigned, void*);
};

// Starts a server, or records a test failure with the reason and returns
// nullptr, so a test can go on to its next case.
std::unique_ptr<TLSServer> StartServerOrFail(const TLSServerConfig& config, const Credential& credential);

}  // namespace virelle::testing
