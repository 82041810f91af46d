// Name resolution with c-ares: a host name to its IPv4 and IPv6 addresses,
// under a Context's deadline and cancellation. The system's resolv.conf and
// hosts file are honoured, the latter by c-ares' own rules: newer c-ares
// (1.34) joins hosts-file lines that share an address into one entry, so a
// name gets every address of the entry its first line joined, where older
// c-ares (1.18) and the C library take exactly the lines that name it.
// Channels are set up once and reused: c-ares channels are not safe for
// concurrent use, so the resolver keeps a pool of idle channels and gives
// each lookup one of its own for the lookup's length.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/ip.h"

namespace virelle::platform {

// The error a lookup wraps when the name has no address ("no such host").
// Created before main; compare with Is().
const Error& ErrNoSuchHost();

// Looks up names with a pool of c-ares channels. Safe for concurrent use.
class Resolver {
 public:
  // Uses the servers of the system's resolv.conf.
  Resolver() = default;
  // Uses `servers` instead ("127.20.9.1:5353", several joined by commas);
  // the rest of resolv.conf and the hosts file still apply.
  explicit Resolver(std::string servers) : servers_(std::move(servers)) {}
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // Returns the addresses of `host`, both families, in the order of the
  // hosts file or of the DNS answers, never re-sorted (never empty on
  // success). Fails with "lookup <host>: no
  // such host", "lookup <host>: server misbehaving" (a DNS server answered
  // SERVFAIL), "lookup <host>: i/o timeout" (also when the context's deadline
  // passes; the error then wraps ErrIOTimeout() and ErrDeadlineExceeded()),
  // "lookup <host>: operation was canceled", or the resolver's own reason.
  // A name that looks like a number ("0177.0.0.1", see LooksLikeIPv4Number)
  // is a name like any other: it gets the hosts file's or DNS's answer,
  // never an address read out of its text.
  ErrorOr<std::vector<IPAddr>> LookupIP(const Context& ctx, std::string_view host);

 private:
  struct Channel;
  ErrorOr<Channel*> acquire();
  void release(Channel* channel);

  const std::string servers_;
  std::mutex mu_;
  std::vector<Channel*> idle_;  // owned
};

// The process-wide resolver, created on first use and kept until exit.
Resolver& DefaultResolver();

// Returns a child of `parent` whose lookups through the free LookupIP and
// LookupHost go to `resolver` instead of the default one, so every lookup
// made under it (the dialer's and the scan's) asks the same servers. Tests
// use it to point a whole scan at their own DNS server; none: the default.
Context ContextWithResolver(const Context& parent, std::shared_ptr<Resolver> resolver);

// LookupIP on the resolver of the nearest context that carries one
// (ContextWithResolver), else on the default resolver.
ErrorOr<std::vector<IPAddr>> LookupIP(const Context& ctx, std::string_view host);

// Like LookupIP, but returns the addresses' canonical texts (see FormatIP).
ErrorOr<std::vector<std::string>> LookupHost(const Context& ctx, std::string_view host);

}  // namespace virelle::platform
