#include "platform/library/resolver.h"

// ares.h brings the system's socket address types (sockaddr_in6) with it.
#include <ares.h>
// struct hostent: winsock2.h, which ares.h includes, has it on Windows.
#ifndef _WIN32
#include <netdb.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "platform/os/internal/socket.h"
#include "platform/base/io.h"
#include "platform/os/socket.h"

namespace virelle::platform {

const Error& ErrNoSuchHost() {
  static const Error kError = Error::New("no such host");
  return kError;
}

namespace {

// c-ares wants its library state set up once before any channel exists and
// torn down after the last one is gone; a namespace-scope object is built
// before main and destroyed after the default resolver (a function-local
// static made later) has released its channels.
struct AresLibrary {
  AresLibrary() {
    int status = ares_library_init(ARES_LIB_INIT_ALL);
    if (status != ARES_SUCCESS) {
      std::fprintf(stderr, "fatal: c-ares initialisation failed: %s\n", ares_strerror(status));
      std::abort();
    }
  }
  ~AresLibrary() { ares_library_cleanup(); }
  AresLibrary(const AresLibrary&) = delete;
  AresLibrary& operator=(const AresLibrary&) = delete;
};
const AresLibrary kAresLibrary;

// Channels kept idle for reuse; more than this many are closed on release.
constexpr size_t kMaxIdleChannels = 64;

struct LookupState {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<IPAddr> addrs;
  // A server answered with SERVFAIL. c-ares 1.18 drops such answers, tries
  // again and in the end reports that it could not contact any server;
  // 1.34 reports the failure itself.
  bool serverFailed = false;
};

void onAddrInfo(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
  auto* state = static_cast<LookupState*>(arg);
  state->done = true;
  state->status = status;
  if (result == nullptr) return;
  for (const ares_addrinfo_node* node = result->nodes; node != nullptr; node = node->ai_next) {
    std::optional<IPAddr> ip;
    if (node->ai_family == AF_INET && node->ai_addr != nullptr) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(node->ai_addr);
      ip = IPFromBytes({reinterpret_cast<const uint8_t*>(&sin->sin_addr), 4});
    } else if (node->ai_family == AF_INET6 && node->ai_addr != nullptr) {
      // A zone (scope id) is not part of a candidate address.
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(node->ai_addr);
      ip = IPFromBytes({reinterpret_cast<const uint8_t*>(&sin6->sin6_addr), 16});
    }
    if (ip) state->addrs.push_back(*ip);
  }
  ares_freeaddrinfo(result);
}

// c-ares reports through this callback which sockets it has open and whether
// it waits to read or to write on each; a lookup polls exactly these.
void onSocketState(void* data, ares_socket_t fd, int readable, int writable) {
  auto* sockets = static_cast<std::vector<internal::SocketInterest>*>(data);
  auto it = std::find_if(sockets->begin(), sockets->end(),
                         [fd](const internal::SocketInterest& s) { return s.socket == fd; });
  if (!readable && !writable) {
    if (it != sockets->end()) sockets->erase(it);
  } else if (it == sockets->end()) {
    sockets->push_back(internal::SocketInterest{fd, readable != 0, writable != 0});
  } else {
    it->read = readable != 0;
    it->write = writable != 0;
  }
}

// c-ares texts start with a capital ("Misformatted domain name"); ours do not.
std::string aresText(int status) {
  std::string text = ares_strerror(status);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error lookupError(std::string_view host, int status) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
      return Errorf("lookup %s: %w", host, ErrNoSuchHost());
    case ARES_ETIMEOUT:
      return Errorf("lookup %s: %w", host, ErrIOTimeout());
    case ARES_ECANCELLED:
    case ARES_EDESTRUCTION:
      return Errorf("lookup %s: %w", host, ErrOperationCanceled());
    case ARES_ESERVFAIL:
      return Errorf("lookup %s: server misbehaving", host);
    default:
      return Errorf("lookup %s: %s", host, aresText(status));
  }
}

// Notes whether the message waiting on `socket` is a DNS response with
// rcode SERVFAIL, without taking it from c-ares.
void noteServerFailure(internal::NativeSocket socket, LookupState& state) {
  // A message over TCP starts with its two-byte length.
  const size_t offset = internal::IsStreamSocket(socket) ? 2 : 0;
  unsigned char head[6];
  const internal::SocketIO peeked = internal::PeekSome(socket, reinterpret_cast<char*>(head), offset + 4);
  if (peeked.n < static_cast<long>(offset + 4)) return;
  const bool response = (head[offset + 2] & 0x80) != 0;
  if (response && (head[offset + 3] & 0x0f) == 2) state.serverFailed = true;
}

// The addresses the hosts file gives `name`, IPv4 first. ares_gethostbyname_file
// reads the file only, never the name itself.
std::vector<IPAddr> hostsFileAddresses(ares_channel channel, const std::string& name) {
  std::vector<IPAddr> addrs;
  for (int family : {AF_INET, AF_INET6}) {
    hostent* entry = nullptr;
    if (ares_gethostbyname_file(channel, name.c_str(), family, &entry) != ARES_SUCCESS || entry == nullptr) continue;
    const size_t length = family == AF_INET ? 4 : 16;
    if (entry->h_addrtype == family && static_cast<size_t>(entry->h_length) == length) {
      for (char** addr = entry->h_addr_list; *addr != nullptr; ++addr) {
        if (std::optional<IPAddr> ip = IPFromBytes({reinterpret_cast<const uint8_t*>(*addr), length})) {
          addrs.push_back(*ip);
        }
      }
    }
    ares_free_hostent(entry);
  }
  return addrs;
}

Duration durationOf(const timeval& tv) {
  return std::chrono::milliseconds(tv.tv_sec * 1000 + (tv.tv_usec + 999) / 1000);
}

}  // namespace

struct Resolver::Channel {
  ares_channel handle = nullptr;
  // The channel's open sockets and their wanted events, kept by
  // onSocketState; its address is the callback's data, so a Channel never
  // moves.
  std::vector<internal::SocketInterest> sockets;
};

Resolver::~Resolver() {
  for (Channel* channel : idle_) {
    ares_destroy(channel->handle);
    delete channel;
  }
}

ErrorOr<Resolver::Channel*> Resolver::acquire() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!idle_.empty()) {
      Channel* channel = idle_.back();
      idle_.pop_back();
      return channel;
    }
  }
  // Reads resolv.conf once per channel; the hosts file is read per lookup.
  auto channel = std::make_unique<Channel>();
  ares_options options{};
  options.sock_state_cb = onSocketState;
  options.sock_state_cb_data = &channel->sockets;
  int status = ares_init_options(&channel->handle, &options, ARES_OPT_SOCK_STATE_CB);
  if (status == ARES_SUCCESS && !servers_.empty()) {
    status = ares_set_servers_ports_csv(channel->handle, servers_.c_str());
    if (status != ARES_SUCCESS) ares_destroy(channel->handle);
  }
  if (status != ARES_SUCCESS) return Errorf("resolver setup: %s", aresText(status));
  return channel.release();
}

void Resolver::release(Channel* channel) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_.size() < kMaxIdleChannels) {
      idle_.push_back(channel);
      return;
    }
  }
  ares_destroy(channel->handle);
  delete channel;
}

ErrorOr<std::vector<IPAddr>> Resolver::LookupIP(const Context& ctx, std::string_view host) {
  if (Error e = ctx.err()) return Errorf("lookup %s: %w", host, ContextWaitError(e));
  // No name names no host (it must not become a query for the root), and
  // c-ares takes a C string, so neither does a name with a NUL in it.
  if (host.empty() || host.find('\0') != std::string_view::npos) return lookupError(host, ARES_ENOTFOUND);
  // c-ares 1.18 sends a literal to the DNS servers like a name; a literal is
  // its own answer.
  if (std::optional<IPAddr> literal = ParseIP(host)) return std::vector<IPAddr>{*literal};
  ErrorOr<Channel*> acquired = acquire();
  if (!acquired.ok()) return Errorf("lookup %s: %w", host, acquired.error());
  Channel* channel = *acquired;
  struct Releaser {
    Resolver* owner;
    Channel* channel;
    ~Releaser() { owner->release(channel); }
  } releaser{this, channel};

  std::string name(host);
  // c-ares (1.18 and 1.34) reads four dot-separated runs of digits as an
  // IPv4 address and answers with it ("0177.0.0.1" becomes 177.0.0.1),
  // asking neither the hosts file nor DNS. A name is dialled only where they
  // send it, so every name that looks like a number goes round that reading:
  // one that a later c-ares might read in more forms cannot slip through.
  if (LooksLikeIPv4Number(host)) {
    std::vector<IPAddr> fromFile = hostsFileAddresses(channel->handle, name);
    if (!fromFile.empty()) return fromFile;
    // A final dot makes the name absolute, as DNS takes it anyway, and keeps
    // c-ares from reading it as an address; the hosts file was asked above.
    name += '.';
  }
  LookupState state;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  // Candidates keep the order of the hosts file or the DNS answers; newer
  // c-ares would otherwise reorder them by RFC 6724 destination selection.
  hints.ai_flags = ARES_AI_NOSORT;
  // Answers from the hosts file arrive inside this call; DNS answers in the
  // loop below.
  ares_getaddrinfo(channel->handle, name.c_str(), nullptr, &hints, onAddrInfo, &state);

  std::vector<internal::SocketInterest> fds;
  const std::vector<WaitHandle> handles = ctx.WaitHandles();
  while (!state.done) {
    if (Error e = ctx.err()) {
      // Completes the query with ARES_ECANCELLED, leaving the channel clean
      // for the next lookup.
      ares_cancel(channel->handle);
      return Errorf("lookup %s: %w", host, ContextWaitError(e));
    }
    // A copy: processing a socket below can open or close others. The
    // context's wake-ups are watched after the sockets, so a fired one ends
    // the wait at once.
    fds = channel->sockets;
    const size_t sockets = fds.size();
    for (WaitHandle handle : handles) fds.push_back(internal::SocketInterest{.socket = handle, .read = true});
    // Sleep no longer than c-ares' own next timeout and what is left of the
    // context's time; only a cancel function, which nothing can watch, adds
    // a slice after which the wait looks at the context again. A wake-up is
    // watched above and needs no slice.
    std::optional<std::chrono::microseconds> cap;
    if (ctx.CancelNeedsPolling()) cap = std::chrono::duration_cast<std::chrono::microseconds>(kCancelPollInterval);
    if (auto deadline = ctx.deadline()) {
      auto left = std::max(std::chrono::ceil<std::chrono::microseconds>(*deadline - Clock::now()),
                           std::chrono::microseconds(0));
      cap = cap ? std::min(*cap, left) : left;
    }
    timeval maxWait{};
    if (cap) {
      maxWait.tv_sec = static_cast<decltype(timeval::tv_sec)>(cap->count() / 1000000);
      maxWait.tv_usec = static_cast<decltype(timeval::tv_usec)>(cap->count() % 1000000);
    }
    timeval wait{};
    timeval* chosen = ares_timeout(channel->handle, cap ? &maxWait : nullptr, &wait);
    // A pending query always has a timeout of its own; the fallback only
    // keeps the wait bounded should c-ares report none.
    ErrorOr<int> ready = internal::PollSockets(fds, chosen ? durationOf(*chosen) : Duration(std::chrono::seconds(1)));
    if (!ready.ok()) {
      ares_cancel(channel->handle);
      return Errorf("lookup %s: %s", host, ready.error());
    }
    if (*ready == 0) {
      // Lets c-ares retry or expire queries whose time is up.
      ares_process_fd(channel->handle, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    fds.resize(sockets);
    for (const internal::SocketInterest& fd : fds) {
      if (!fd.readable && !fd.writable) continue;
      if (fd.readable) noteServerFailure(fd.socket, state);
      ares_process_fd(channel->handle, fd.readable ? fd.socket : ARES_SOCKET_BAD,
                      fd.writable ? fd.socket : ARES_SOCKET_BAD);
    }
  }
  if (state.status == ARES_ECONNREFUSED && state.serverFailed) return lookupError(host, ARES_ESERVFAIL);
  if (state.status != ARES_SUCCESS) return lookupError(host, state.status);
  return std::move(state.addrs);
}

Resolver& DefaultResolver() {
  static Resolver resolver;
  return resolver;
}

namespace {

// The context key of a scan's own resolver; only this file can name it.
struct ResolverKey {
  using type = std::shared_ptr<Resolver>;
};

}  // namespace

Context ContextWithResolver(const Context& parent, std::shared_ptr<Resolver> resolver) {
  return parent.With<ResolverKey>(std::move(resolver));
}

ErrorOr<std::vector<IPAddr>> LookupIP(const Context& ctx, std::string_view host) {
  const std::shared_ptr<Resolver>* chosen = ctx.Value<ResolverKey>();
  Resolver& resolver = chosen != nullptr && *chosen ? **chosen : DefaultResolver();
  return resolver.LookupIP(ctx, host);
}

ErrorOr<std::vector<std::string>> LookupHost(const Context& ctx, std::string_view host) {
  ErrorOr<std::vector<IPAddr>> addrs = LookupIP(ctx, host);
  if (!addrs.ok()) return addrs.error();
  std::vector<std::string> texts;
  texts.reserve(addrs->size());
  for (const IPAddr& ip : *addrs) texts.push_back(FormatIP(ip));
  return texts;
}

}  // namespace virelle::platform
