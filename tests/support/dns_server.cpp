/*
 * Answers DNS questions over UDP on one background thread. Start binds the socket and passes it to
 * the constructor, which launches the thread; serve then takes one query at a time, has reply
 * build the answer's bytes, and sends them back to the asker. The configuration is const, so the
 * thread reads it without a lock, while the mutex guards the recorded names and the alternation
 * counts. Destruction joins the thread before closing the socket.
 */
#include "support/dns_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace virelle::testing {

namespace {

constexpr int kTypeA = 1;
constexpr int kTypeAAAA = 28;

void put16(std::string& out, unsigned value) {
  out += static_cast<char>((value >> 8) & 0xff);
  out += static_cast<char>(value & 0xff);
}

}  // namespace

platform::ErrorOr<std::unique_ptr<DnsServer>> DnsServer::Start(DnsServerConfig config) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  if (::inet_pton(AF_INET, config.address.c_str(), &sin.sin_addr) != 1) {
    return platform::Errorf("dns server: not an IPv4 address: %s", config.address);
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return platform::Errorf("dns server: socket: %s", std::strerror(errno));
  socklen_t len = sizeof sin;
  // The port in sin is still 0, so the kernel picks a free one, and getsockname reads it back for
  // servers().
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
    // close may change errno, so the error is kept first.
    int err = errno;
    ::close(fd);
    return platform::Errorf("dns server: bind %s: %s", config.address, std::strerror(err));
  }
  return std::unique_ptr<DnsServer>(new DnsServer(std::move(config), fd, ntohs(sin.sin_port)));
}

// The thread may run before this constructor returns; thread_ is declared last, so the members
// serve uses are initialized by then.
DnsServer::DnsServer(DnsServerConfig config, int fd, int port)
    : config_(std::move(config)), fd_(fd), port_(port), thread_([this] { serve(); }) {}

DnsServer::~DnsServer() {
  stop_ = true;
  // An idle thread notices stop_ when its 20 ms poll ends; one in the configured delay finishes
  // that first. serve uses the descriptor until it returns, so closing must wait.
  thread_.join();
  ::close(fd_);
}

std::string DnsServer::servers() const { return config_.address + ":" + std::to_string(port_); }

std::vector<std::string> DnsServer::questions() const {
  std::lock_guard<std::mutex> lock(mu_);
  return questions_;
}

void DnsServer::serve() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    unsigned char query[512];
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = ::recvfrom(fd_, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    // A DNS header takes 12 bytes; shorter datagrams and receive errors (-1) are neither counted
    // nor answered.
    if (n < 12) continue;
    ++queries_;
    std::string answer = reply(query, static_cast<size_t>(n));
    if (!answer.empty()) {
      if (config_.delay.count() > 0) std::this_thread::sleep_for(config_.delay);
      ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    }
  }
}

// The reply to one query: its header and question, then the answers. Empty
// for no reply.
std::string DnsServer::reply(const unsigned char* query, size_t length) {
  size_t pos = 12;
  std::string name;
  while (pos < length && query[pos] != 0) {
    size_t labelLength = query[pos];
    // Labels have at most 63 bytes, so compression pointers (0xC0 and up) get no reply, nor does a
    // label running past the datagram.
    if (labelLength > 63 || pos + 1 + labelLength > length) return "";
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(query + pos + 1), labelLength);
    pos += 1 + labelLength;
  }
  // pos is at the name's closing zero byte, which two bytes of type and two of class follow. For
  // a.test the labels fill offsets 12 to 18, pos is 19 and the question ends at 24.
  if (pos + 5 > length) return "";
  const int qtype = (query[pos + 1] << 8) | query[pos + 2];
  const size_t questionEnd = pos + 5;
  {
    std::lock_guard<std::mutex> lock(mu_);
    questions_.push_back(name);
  }

  DnsReply how = config_.otherNames;
  const DnsName* entry = nullptr;
  for (const DnsName& candidate : config_.names) {
    if (candidate.name.size() == name.size() && ::strncasecmp(candidate.name.c_str(), name.c_str(), name.size()) == 0) {
      entry = &candidate;
      how = candidate.reply;
      break;
    }
  }
  if (how == DnsReply::kSilence) return "";

  std::vector<std::string> rdatas;
  const std::vector<std::string>* addresses = entry != nullptr ? &entry->addresses : nullptr;
  const bool alternating = entry != nullptr && !entry->alternate.empty();
  if (alternating) {
    std::string key = entry->name;
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::lock_guard<std::mutex> lock(mu_);
    // The count before the increment decides: 0 gives addresses, 1 alternate, 2 addresses again. A
    // and AAAA questions count separately, so neither shifts the other's turn.
    if (asked_[{key, qtype}]++ % 2 == 1) addresses = &entry->alternate;
  }
  if (how == DnsReply::kAnswer && addresses != nullptr) {
    for (const std::string& address : *addresses) {
      unsigned char bytes[16];
      if (qtype == kTypeA && ::inet_pton(AF_INET, address.c_str(), bytes) == 1) {
        rdatas.emplace_back(reinterpret_cast<char*>(bytes), 4);
      } else if (qtype == kTypeAAAA && ::inet_pton(AF_INET6, address.c_str(), bytes) == 1) {
        rdatas.emplace_back(reinterpret_cast<char*>(bytes), 16);
      }
    }
  }
  const unsigned rcode = how == DnsReply::kServFail ? 2 : how == DnsReply::kNxDomain ? 3 : 0;

  // Copying keeps the query's ID for the client to match. Whatever followed the question is
  // dropped, so the authority and additional counts below are zero.
  std::string r(reinterpret_cast<const char*>(query), questionEnd);
  r[2] = static_cast<char>(0x80 | (query[2] & 0x01));  // a response; recursion desired as asked
  r[3] = static_cast<char>(0x80 | rcode);              // recursion available
  r[4] = 0;
  r[5] = 1;  // one question
  r[6] = 0;
  r[7] = static_cast<char>(rdatas.size());
  r[8] = r[9] = r[10] = r[11] = 0;
  for (const std::string& rdata : rdatas) {
    put16(r, 0xC00C);  // the question's name
    put16(r, static_cast<unsigned>(qtype));
    put16(r, 1);  // class IN
    put16(r, 0);
    put16(r, alternating ? 0 : 60);  // TTL
    put16(r, static_cast<unsigned>(rdata.size()));
    r += rdata;
  }
  return r;
}

}  // namespace virelle::testing
