// A TCP relay for tests: it accepts on a loopback address, connects each
// client to an upstream server and forwards the bytes both ways, holding
// every chunk for a fixed delay, so that the upstream looks further away. It
// counts the connections it accepted, so a test sees how many a client made.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "support/tcp_listener.h"

namespace virelle::testing {

class TcpRelay {
 public:
  // Listens on ip:port and forwards to upstreamIp:upstreamPort with `delay`
  // added to every chunk in either direction.
  static platform::ErrorOr<std::unique_ptr<TcpRelay>> Start(const std::string& ip, int port,
                                                           const std::string& upstreamIp, int upstreamPort,
                                                           std::chrono::milliseconds delay);
  // Stops accepting, ends every forwarded connection and joins the threads.
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }

 private:
  TcpRelay(TcpListener listener, std::string upstreamIp, int upstreamPort, std::chrono::milliseconds delay)
      : listener_(std::move(listener)), upstreamIp_(std::move(upstreamIp)), upstreamPort_(upstreamPort),
        delay_(delay) {}
  void acceptLoop();
  void forward(UniqueFd client);

  TcpListener listener_;
  const std::string upstreamIp_;
  const int upstreamPort_;
  const std::chrono::milliseconds delay_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> forwarders_;  // guarded by mu_
};

}  // namespace virelle::testing
