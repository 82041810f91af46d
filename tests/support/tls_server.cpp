#include "support/tls_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/os/internal/socket.h"
#include "platform/library/internal/socket_bio.h"
#include "platform/base/io.h"
#include "platform/base/ip.h"
#include "platform/os/errno_text.h"

namespace virelle::testing {

using platform::Error;

namespace {

// Stops a blocked worker in case a test forgets its server: nothing here
// waits longer than this on a silent peer.
constexpr int kSocketTimeoutSeconds = 30;

std::string alpnWire(const std::vector<std::string>& protocols) {
  std::string wire;
  for (const std::string& p : protocols) {
    wire.push_back(static_cast<char>(p.size()));
    wire += p;
  }
  return wire;
}

Error sysError(const char* what) { return platform::Errorf("%s: %s", what, platform::ErrnoText(errno)); }

struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;
};

std::optional<SockAddr> toSockAddr(const std::string& address, int port) {
  std::optional<platform::IPAddr> ip = platform::ParseIP(address);
  if (!ip) return std::nullopt;
  SockAddr out;
  if (ip->len == 4) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out.storage);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&sin->sin_addr, ip->bytes.data(), 4);
    out.len = sizeof *sin;
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&sin6->sin6_addr, ip->bytes.data(), 16);
    out.len = sizeof *sin6;
  }
  return out;
}

std::pair<std::string, int> fromSockAddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
    auto ip = platform::IPFromBytes({reinterpret_cast<const uint8_t*>(&sin->sin_addr), 4});
    return {platform::FormatIP(*ip), ntohs(sin->sin_port)};
  }
  const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  auto ip = platform::IPFromBytes({reinterpret_cast<const uint8_t*>(&sin6->sin6_addr), 16});
  return {platform::FormatIP(*ip), ntohs(sin6->sin6_port)};
}

// Reads exactly `n` bytes into `out` (appending); false on EOF or error.
bool readExactly(int fd, size_t n, std::string& out) {
  while (n > 0) {
    char buf[256];
    ssize_t got = ::recv(fd, buf, std::min(n, sizeof buf), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out.append(buf, static_cast<size_t>(got));
    n -= static_cast<size_t>(got);
  }
  return true;
}

constexpr char kProxyV2Signature[] = "\r\n\r\n\0\r\nQUIT\n";  // 12 bytes

}  // namespace

int selectAlpn(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in, unsigned inLen,
               void* arg) {
  const auto* server = static_cast<const TLSServer*>(arg);
  const std::string& prefs = server->alpnWire_;
  // The server's preference wins, as in most real servers.
  for (size_t i = 0; i < prefs.size(); i += 1 + static_cast<unsigned char>(prefs[i])) {
    std::string_view want(prefs.data() + i + 1, static_cast<unsigned char>(prefs[i]));
    for (unsigned j = 0; j < inLen; j += 1 + in[j]) {
      std::string_view offered(reinterpret_cast<const char*>(in + j + 1), in[j]);
      if (offered == want) {
        *out = in + j + 1;
        *outLen = in[j];
        return SSL_TLSEXT_ERR_OK;
      }
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// Staples the configured bytes to a client that asked for a status.
int stapleResponse(SSL* ssl, void* arg) {
  const std::string& staple = *static_cast<const std::string*>(arg);
  auto* copy = static_cast<unsigned char*>(OPENSSL_memdup(staple.data(), staple.size()));
  if (copy == nullptr || SSL_set_tlsext_status_ocsp_resp(ssl, copy, static_cast<long>(staple.size())) != 1) {
    OPENSSL_free(copy);
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  return SSL_TLSEXT_ERR_OK;
}

platform::ErrorOr<std::unique_ptr<TLSServer>> TLSServer::Start(const TLSServerConfig& config,
                                                              const Credential& credential) {
  platform::SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return Error::New(platform::TakeOpenSSLError("SSL_CTX_new"));
  SSL_CTX* c = ctx.get();
  bool ok = SSL_CTX_set_min_proto_version(c, config.minVersion) == 1 &&
            SSL_CTX_set_max_proto_version(c, config.maxVersion) == 1 &&
            SSL_CTX_use_certificate(c, credential.leaf()) == 1 &&
            SSL_CTX_use_PrivateKey(c, credential.key.get()) == 1;
  for (X509* extra : credential.intermediates()) ok = ok && SSL_CTX_add1_chain_cert(c, extra) == 1;
  if (ok && !config.groups.empty()) ok = SSL_CTX_set1_groups_list(c, config.groups.c_str()) == 1;
  if (!ok) return Error::New(platform::TakeOpenSSLError("TLS server settings refused"));
  // No tickets in the handshake: those a test asks for are sent after it,
  // where the server can count their bytes.
  SSL_CTX_set_options(c, SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(c, 0);
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);

  std::optional<SockAddr> addr = toSockAddr(config.address, config.port);
  if (!addr) return platform::Errorf("test server: not an address literal: %s", config.address);
  int fd = ::socket(addr->storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return sysError("socket");
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr->storage), addr->len) != 0 || ::listen(fd, 1024) != 0) {
    Error err = sysError(("bind " + config.address + ":" + std::to_string(config.port)).c_str());
    ::close(fd);
    return err;
  }
  sockaddr_storage bound{};
  socklen_t boundLen = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLen);
  int port = fromSockAddr(bound).second;
  std::unique_ptr<TLSServer> server(new TLSServer(config, std::move(ctx), fd, port));
  if (!config.alpn.empty()) SSL_CTX_set_alpn_select_cb(server->ctx_.get(), selectAlpn, server.get());
  if (server->config_.staple) {
    SSL_CTX_set_tlsext_status_cb(server->ctx_.get(), stapleResponse);
    SSL_CTX_set_tlsext_status_arg(server->ctx_.get(), const_cast<std::string*>(&*server->config_.staple));
  }
  server->acceptThread_ = std::thread([s = server.get()] { s->acceptLoop(); });
  return server;
}

TLSServer::TLSServer(TLSServerConfig config, platform::SslCtxPtr ctx, int listenFd, int port)
    : config_(std::move(config)),
      alpnWire_(alpnWire(config_.alpn)),
      ctx_(std::move(ctx)),
      listenFd_(listenFd),
      wakeFd_(eventfd(0, EFD_CLOEXEC)),
      port_(port) {}

TLSServer::~TLSServer() {
  Stop();
  ::close(listenFd_);
  ::close(wakeFd_);
}

std::string TLSServer::endpoint() const {
  if (config_.address.find(':') != std::string::npos) return "[" + config_.address + "]:" + std::to_string(port_);
  return config_.address + ":" + std::to_string(port_);
}

std::vector<std::string> TLSServer::serverNames() const {
  std::lock_guard lock(mu_);
  return serverNames_;
}

std::vector<ReceivedProxyHeader> TLSServer::proxyHeaders() const {
  std::lock_guard lock(mu_);
  return proxyHeaders_;
}

void TLSServer::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    // Unblocks every worker waiting in recv, send or poll.
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
  }
  stopped_.notify_all();
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  if (acceptThread_.joinable()) acceptThread_.join();
  // No worker is added once the accept loop has ended.
  for (std::thread& t : workers_) t.join();
}

void TLSServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const bool first = accepted_.fetch_add(1) == 0;
    int64_t now = open_.fetch_add(1) + 1;
    for (int64_t seen = maxOpen_.load(); now > seen && !maxOpen_.compare_exchange_weak(seen, now);) {
    }
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      open_.fetch_sub(1);
      return;
    }
    openFds_.insert(fd);
    const ServerMode mode = first ? config_.mode : config_.laterMode.value_or(config_.mode);
    workers_.emplace_back([this, fd, mode] { serve(fd, mode); });
  }
}

bool TLSServer::readProxyHeader(int fd) {
  std::string header;
  if (!readExactly(fd, 1, header)) return false;
  if (header[0] == 'P') {
    // Version 1: one line of at most 107 bytes ending in CR LF.
    while (header.size() < 107 && !header.ends_with("\r\n")) {
      if (!readExactly(fd, 1, header)) return false;
    }
    if (!header.starts_with("PROXY ") || !header.ends_with("\r\n")) return false;
  } else {
    // Version 2: the signature, version/command, family, 16-bit length.
    if (!readExactly(fd, 15, header)) return false;
    if (header.compare(0, 12, std::string(kProxyV2Signature, 12)) != 0) return false;
    size_t len = (static_cast<uint8_t>(header[14]) << 8) | static_cast<uint8_t>(header[15]);
    if (!readExactly(fd, len, header)) return false;
  }
  ReceivedProxyHeader got;
  got.bytes = header;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  std::tie(got.peerIP, got.peerPort) = fromSockAddr(ss);
  len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  std::tie(got.localIP, got.localPort) = fromSockAddr(ss);
  std::lock_guard lock(mu_);
  proxyHeaders_.push_back(std::move(got));
  return true;
}

namespace {

// True iff the peer has closed or reset `fd`, or this side has shut it.
bool peerGone(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) != 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// True iff the client ended the connection with a reset, once SSL_read has
// returned `rc` <= 0: at once, or after its close_notify (then the FIN or
// the reset that follows it tells).
bool clientReset(SSL* ssl, int rc, int fd) {
  if (SSL_get_error(ssl, rc) != SSL_ERROR_ZERO_RETURN) {
    return platform::internal::SocketBioStateOf(SSL_get_rbio(ssl))->lastError == ECONNRESET;
  }
  char c;
  ssize_t n;
  do {
    n = ::recv(fd, &c, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n < 0 && errno == ECONNRESET;
}

}  // namespace

void TLSServer::serve(int fd, ServerMode mode) {
  timeval tv{kSocketTimeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  switch (mode) {
    case ServerMode::kReset: {
      // Waiting for the first bytes makes sure the client's connect has
      // completed, so the reset reaches its handshake rather than its dial.
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, kSocketTimeoutSeconds * 1000);
      linger hard{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      break;
    }
    case ServerMode::kClose: {
      // Closing with the ClientHello unread would send a reset; send the FIN
      // first and drain until the client goes.
      ::shutdown(fd, SHUT_WR);
      char buf[4096];
      while (true) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0 || (n < 0 && errno == EINTR)) continue;
        break;
      }
      break;
    }
    case ServerMode::kStall: {
      char buf[4096];
      while (true) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0 || (n < 0 && errno == EINTR)) continue;
        break;
      }
      break;
    }
    case ServerMode::kHelloRequestFlood: {
      pollfd p{fd, POLLIN, 0};
      char hello[16384];
      if (::poll(&p, 1, kSocketTimeoutSeconds * 1000) != 1 || ::recv(fd, hello, sizeof hello, 0) <= 0) break;
      // A handshake record holding one HelloRequest (type 0, empty body).
      static const char kHelloRequest[] = "\x16\x03\x03\x00\x04\x00\x00\x00\x00";
      std::string burst;
      for (int i = 0; i < 1000; ++i) burst.append(kHelloRequest, sizeof kHelloRequest - 1);
      // Whole records only (a send cut short by the socket's timeout goes
      // on where it stopped), until the client has gone or Stop shut the
      // socket.
      for (std::string_view rest = burst;; rest = rest.empty() ? std::string_view(burst) : rest) {
        const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<size_t>(n));
      }
      break;
    }
    case ServerMode::kHandshake: {
      if (config_.handshakeDelay.count() > 0) {
        std::unique_lock lock(mu_);
        stopped_.wait_for(lock, config_.handshakeDelay, [this] { return stopping_; });
      }
      if (config_.expectProxyHeader && !readProxyHeader(fd)) break;
      platform::SslPtr ssl(SSL_new(ctx_.get()));
      platform::BioPtr bio = platform::internal::NewSocketBIO(fd);
      if (!ssl || !bio) break;
      SSL_set_bio(ssl.get(), bio.get(), bio.get());
      bio.release();
      if (SSL_accept(ssl.get()) == 1) {
        const char* sni = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name);
        {
          std::lock_guard lock(mu_);
          serverNames_.push_back(sni ? sni : "");
        }
        handshakes_.fetch_add(1);
        // One more ticket a round, until the client has gone or Stop shut
        // the socket: OpenSSL reports a ticket it could not write as sent,
        // so the socket itself is asked.
        while (config_.floodTickets && !peerGone(fd) && SSL_new_session_ticket(ssl.get()) == 1 &&
               SSL_do_handshake(ssl.get()) == 1) {
        }
        const uint64_t sentBefore = BIO_number_written(SSL_get_wbio(ssl.get()));
        for (int i = 0; i < config_.tickets; ++i) {
          if (SSL_new_session_ticket(ssl.get()) != 1 || SSL_do_handshake(ssl.get()) != 1) break;
        }
        if (!config_.sendAfterHandshake.empty()) {
          (void)SSL_write(ssl.get(), config_.sendAfterHandshake.data(),
                          static_cast<int>(config_.sendAfterHandshake.size()));
        }
        unaskedBytes_.store(static_cast<int64_t>(BIO_number_written(SSL_get_wbio(ssl.get())) - sentBefore));
        // Hold the connection until the client is done with it.
        char buf[4096];
        int rc = 0;
        while ((rc = SSL_read(ssl.get(), buf, sizeof buf)) > 0) {
        }
        if (clientReset(ssl.get(), rc, fd)) resets_.fetch_add(1);
      }
      ERR_clear_error();
      break;
    }
  }
  {
    std::lock_guard lock(mu_);
    openFds_.erase(fd);
    ::close(fd);
  }
  open_.fetch_sub(1);
}

std::unique_ptr<TLSServer> StartServerOrFail(const TLSServerConfig& config, const Credential& credential) {
  auto server = TLSServer::Start(config, credential);
  if (!server.ok()) {
    ADD_FAILURE() << "server: " << server.error().message();
    return nullptr;
  }
  return std::move(server).value();
}

}  // namespace virelle::testing
