/*
 * Forwards TCP bytes between clients and one upstream server, with a pause before each chunk is
 * passed on. One thread accepts, and each accepted client gets a thread of its own that dials the
 * upstream and copies in both directions. The threads share the stop flag, which they poll at
 * short intervals, so destruction needs no wake-up signal.
 */
#include "support/tcp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace virelle::testing {

namespace {

// How often the threads look whether the relay is stopping.
constexpr int kPollMillis = 50;

// Takes IPv4 literals only; a bad address or a failed connect both give an invalid fd.
UniqueFd connectTo(const std::string& ip, int port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, ip.c_str(), &sin.sin_addr) != 1) return UniqueFd();
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0 || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) return UniqueFd();
  return fd;
}

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a closed peer into an
// error return instead of a SIGPIPE that would kill the test process.
bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

platform::ErrorOr<std::unique_ptr<TcpRelay>> TcpRelay::Start(const std::string& ip, int port,
                                                            const std::string& upstreamIp, int upstreamPort,
                                                            std::chrono::milliseconds delay) {
  TcpListener listener = TcpListener::Listen(ip, port, 64);
  if (!listener.error().empty()) return platform::Error::New("relay: " + listener.error());
  std::unique_ptr<TcpRelay> relay(new TcpRelay(std::move(listener), upstreamIp, upstreamPort, delay));
  // The thread starts once the relay has its final heap address, because it keeps a raw pointer to
  // it.
  relay->acceptor_ = std::thread([r = relay.get()] { r->acceptLoop(); });
  return relay;
}

TcpRelay::~TcpRelay() {
  stopping_ = true;
  // The acceptor goes first: after this join nothing can add to forwarders_ while the loop below
  // walks it.
  acceptor_.join();
  std::lock_guard<std::mutex> lock(mu_);
  for (std::thread& t : forwarders_) t.join();
}

void TcpRelay::acceptLoop() {
  while (!stopping_) {
    UniqueFd client = listener_.Accept(kPollMillis);
    if (client.get() < 0) continue;
    // Counted before the upstream is dialled, so a client whose upstream connect fails still
    // counts.
    ++accepted_;
    std::lock_guard<std::mutex> lock(mu_);
    forwarders_.emplace_back([this, fd = std::move(client)]() mutable { forward(std::move(fd)); });
  }
}

void TcpRelay::forward(UniqueFd client) {
  UniqueFd upstream = connectTo(upstreamIp_, upstreamPort_);
  if (upstream.get() < 0) return;
  pollfd fds[2] = {{client.get(), POLLIN, 0}, {upstream.get(), POLLIN, 0}};
  char buffer[16384];
  while (!stopping_) {
    int ready = ::poll(fds, 2, kPollMillis);
    if (ready < 0 && errno != EINTR) return;
    for (int i = 0; i < 2; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;  // either side's end ends both
      // One thread serves both directions, so the pause holds up both. With a 20 ms delay, a
      // one-chunk request and its one-chunk reply take at least 40 ms longer; 40000 bytes need at
      // least three reads of 16384, hence three pauses.
      std::this_thread::sleep_for(delay_);
      if (!writeAll(fds[1 - i].fd, buffer, static_cast<size_t>(n))) return;
    }
  }
}

}  // namespace virelle::testing
