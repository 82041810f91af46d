// Listening TCP sockets for tests that dial: a listener on a loopback address
// (ephemeral port unless given), a bound socket that refuses connections, and
// a listener whose full accept queue makes further connects hang.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/os/socket.h"
#include "support/unique_fd.h"

namespace virelle::testing {

// A TCP socket bound to `ip` (an address literal) and `port` (0: ephemeral).
// error() is empty when the socket is ready.
class TcpListener {
 public:
  // Listens with the given accept-queue length.
  static TcpListener Listen(const std::string& ip, int port = 0, int backlog = 16) {
    TcpListener l(ip, port);
    if (l.error_.empty() && ::listen(l.fd_.get(), backlog) != 0) l.error_ = std::string("listen: ") + std::strerror(errno);
    return l;
  }
  // Binds without listening: connects to it are refused.
  static TcpListener BindOnly(const std::string& ip, int port = 0) { return TcpListener(ip, port); }
  // Listens with a one-place accept queue and fills it, so that the kernel
  // drops further SYNs and a connect attempt hangs until it is given up.
  static TcpListener Hanging(const std::string& ip, int port = 0) {
    TcpListener l = Listen(ip, port, 0);
    for (int i = 0; i < 8 && l.error_.empty(); ++i) {
      sockaddr_storage ss{};
      socklen_t len = l.sockaddrOf(ss);
      int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      l.fillers_.emplace_back(fd);
      ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 300) == 0) return l;  // this one hangs: the queue is full
    }
    if (l.error_.empty()) l.error_ = "accept queue never filled";
    return l;
  }

  const std::string& error() const { return error_; }
  int fd() const { return fd_.get(); }
  const std::string& ip() const { return ip_; }
  int port() const { return port_; }
  // "ip:port", with an IPv6 address in brackets.
  std::string address() const { return platform::JoinHostPort(ip_, std::to_string(port_)); }

  // Accepts one connection, waiting up to `millis`; an invalid fd on timeout.
  UniqueFd Accept(int millis = 5000) const {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, millis) <= 0) return UniqueFd();
    return UniqueFd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
  // True iff a connection is waiting to be accepted.
  bool HasPending() const {
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  TcpListener(std::string ip, int port) : ip_(std::move(ip)), port_(port) {
    sockaddr_storage ss{};
    socklen_t len = sockaddrOf(ss);
    if (len == 0) {
      error_ = "not an address: " + ip_;
      return;
    }
    fd_ = UniqueFd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      error_ = "bind " + address() + ": " + std::strerror(errno);
      return;
    }
    len = sizeof ss;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(ss).sin_port
                                          : reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
  }

  socklen_t sockaddrOf(sockaddr_storage& ss) const {
    auto& sin = reinterpret_cast<sockaddr_in&>(ss);
    auto& sin6 = reinterpret_cast<sockaddr_in6&>(ss);
    if (::inet_pton(AF_INET, ip_.c_str(), &sin.sin_addr) == 1) {
      sin.sin_family = AF_INET;
      sin.sin_port = htons(static_cast<uint16_t>(port_));
      return sizeof sin;
    }
    if (::inet_pton(AF_INET6, ip_.c_str(), &sin6.sin6_addr) == 1) {
      sin6.sin6_family = AF_INET6;
      sin6.sin6_port = htons(static_cast<uint16_t>(port_));
      return sizeof sin6;
    }
    return 0;
  }

  std::string ip_;
  int port_;
  UniqueFd fd_;
  std::vector<UniqueFd> fillers_;
  std::string error_;
};

}  // namespace virelle::testing
