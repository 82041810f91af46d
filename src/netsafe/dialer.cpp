#include "netsafe/dialer.h"

#include <chrono>
#include <memory>
#include <utility>
#include <optional>
#include <string>
#include <vector>

#include "netsafe/blocked.h"
#include "netsafe/rate_limiter.h"
#include "platform/base/ip.h"
#include "platform/library/resolver.h"

namespace virelle::netsafe {

using platform::Error;
using platform::Errorf;
using platform::IPAddr;

namespace {

// The context key of the allow-private flag; only this file can name it, so
// the flag is set and read only through the two functions below.
struct AllowPrivateKey {
  using type = bool;
};

struct ExclusionsKey {
  using type = std::shared_ptr<const AddressSet>;
};

// Every connect attempt is capped at 10 seconds on top of the caller's
// context; nothing else differs from the platform's defaults.
constexpr platform::Dialer baseDialer{std::chrono::seconds(10)};

// Built before main so that it exists, immutable, before any probe runs.
[[maybe_unused]] const Error& kBlockedAddressAtStartup = ErrBlockedAddress();
[[maybe_unused]] const Error& kExcludedAddressAtStartup = ErrExcludedAddress();

}  // namespace

platform::Context ContextWithAllowPrivate(const platform::Context& parent, bool allow) {
  return parent.With<AllowPrivateKey>(allow);
}

bool AllowPrivateFromContext(const platform::Context& ctx) {
  const bool* allow = ctx.Value<AllowPrivateKey>();
  return allow != nullptr && *allow;
}

const Error& ErrBlockedAddress() {
  static const Error kError = Error::New("blocked private/internal address");
  return kError;
}

const Error& ErrExcludedAddress() {
  static const Error kError = Error::New("excluded address");
  return kError;
}

platform::Context ContextWithExclusions(const platform::Context& parent,
                                        std::shared_ptr<const AddressSet> excluded) {
  return parent.With<ExclusionsKey>(std::move(excluded));
}

platform::ErrorOr<platform::TcpConn> SSRFGuardedDialContext(const platform::Context& ctx,
                                                           std::string_view network,
                                                           std::string_view address) {
  platform::ErrorOr<platform::HostPort> split = platform::SplitHostPort(address);
  if (!split.ok()) return split.error();
  const std::string& host = split->host;
  const std::string& port = split->port;
  bool allowPrivate = AllowPrivateFromContext(ctx);

  // A literal is never looked up, so the address screened is the address
  // dialled.
  std::vector<IPAddr> candidates;
  if (std::optional<IPAddr> literal = platform::ParseIP(host)) {
    candidates.push_back(*literal);
  } else {
    platform::ErrorOr<std::vector<IPAddr>> resolved = platform::LookupIP(ctx, host);
    if (!resolved.ok()) return resolved.error();
    candidates = std::move(resolved).value();
  }

  const std::shared_ptr<const AddressSet>* exclusions = ctx.Value<ExclusionsKey>();
  const AddressSet* excludedSet = exclusions ? exclusions->get() : nullptr;
  RateLimiter* limiter = RateLimiterFromContext(ctx);

  Error blocked;
  Error excluded;
  Error lastConnect;
  int attempts = 0;
  for (const IPAddr& candidate : candidates) {
    std::string text = platform::FormatIP(candidate);
    // Checked on the resolved address, so no name and no changed answer
    // leads to an excluded one.
    if (excludedSet && excludedSet->Contains(candidate)) {
      excluded = Errorf("%w %s", ErrExcludedAddress(), text);
      continue;
    }
    if (!allowPrivate && IsBlockedIP(candidate.data())) {
      blocked = Errorf("%w %s", ErrBlockedAddress(), text);
      continue;
    }
    if (attempts++ > 0 && limiter) {
      if (Error e = limiter->Wait(ctx)) {
        lastConnect = e;
        continue;
      }
    }
    platform::ErrorOr<platform::TcpConn> conn =
        baseDialer.DialContext(ctx, network, platform::JoinHostPort(text, port));
    if (conn.ok()) return conn;
    lastConnect = conn.error();
  }

  std::vector<Error> reasons;
  for (const Error& e : {blocked, excluded, lastConnect}) {
    if (e) reasons.push_back(e);
  }
  if (reasons.size() == 1) return reasons[0];
  if (reasons.size() == 2) return Errorf("%w; %w", reasons[0], reasons[1]);
  if (reasons.size() == 3) return Errorf("%w; %w; %w", reasons[0], reasons[1], reasons[2]);
  return Errorf("no usable address for %s", host);
}

}  // namespace virelle::netsafe
