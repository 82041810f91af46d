// A DNS server on a loopback UDP port, for tests of lookups that leave the
// hosts file: it answers A and AAAA questions from a table, can answer a name
// with SERVFAIL or NXDOMAIN or not at all, and records the names it was asked.
// A Resolver built with servers() asks it; nothing else in the test namespace
// does, so tests that rely on the hosts file and the namespace's resolv.conf
// are unaffected.
//
//   auto dns = DnsServer::Start({.names = {{"a.test", {"127.20.9.7", "2001:db8::7"}},
//                                          {"bad.test", {}, DnsReply::kServFail}}});
//   ASSERT_TRUE(dns.ok()) << dns.error().message();
//   platform::Resolver resolver((*dns)->servers());
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "support/testnet.h"

namespace virelle::testing {

// How the server replies to questions about a name.
enum class DnsReply {
  kAnswer,    // the name's addresses of the asked family (none: an empty answer)
  kServFail,  // rcode 2, server failure
  kNxDomain,  // rcode 3, no such name
  kSilence,   // read the query and never reply
};

struct DnsName {
  std::string name;                    // compared without regard to ASCII case
  std::vector<std::string> addresses;  // IPv4 and IPv6 literals, answered in this order
  DnsReply reply = DnsReply::kAnswer;
  // When not empty, the questions of one type about the name get
  // `addresses`, then these, then `addresses` again, and so on, with a TTL
  // of 0: a name whose answer changes between lookups, as a rebinding
  // attacker's does.
  std::vector<std::string> alternate;
};

struct DnsServerConfig {
  std::string address = testnet::kDial.At(9, 1);  // an IPv4 literal on lo
  std::vector<DnsName> names;
  DnsReply otherNames = DnsReply::kNxDomain;  // the reply to names not in the table
  // How long each reply waits before it is sent, as a far or busy resolver's
  // does (replies are sent one at a time, so these waits add up).
  std::chrono::milliseconds delay{0};
};

class DnsServer {
 public:
  // Binds an ephemeral UDP port on config.address and starts answering.
  static platform::ErrorOr<std::unique_ptr<DnsServer>> Start(DnsServerConfig config);
  ~DnsServer();
  DnsServer(const DnsServer&) = delete;
  DnsServer& operator=(const DnsServer&) = delete;

  // "address:port", the servers text of platform::Resolver.
  std::string servers() const;
  // Queries read so far, answered or not.
  int queries() const { return queries_.load(); }
  // The names asked so far, in arrival order (label bytes as sent, joined by
  // dots).
  std::vector<std::string> questions() const;

 private:
  DnsServer(DnsServerConfig config, int fd, int port);
  void serve();
  std::string reply(const unsigned char* query, size_t length);

  const DnsServerConfig config_;
  int fd_;
  int port_;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  mutable std::mutex mu_;
  std::vector<std::string> questions_;
  // Questions so far per alternating name (lower case) and type.
  std::map<std::pair<std::string, int>, int> asked_;
  std::thread thread_;
};

}  // namespace virelle::testing
