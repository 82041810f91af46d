#include "netsafe/dialer.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "netsafe/blocked.h"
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

// Every connect attempt is capped at 10 seconds on top of the caller's
// context; nothing else differs from the platform's defaults.
constexpr platform::Dialer baseDialer{std::chrono::seconds(10)};

// Built before main so that it exists, immutable, before any probe runs.
[[maybe_unused]] const Error& kBlockedAddressAtStartup = ErrBlockedAddress();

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

  Error blocked;
  Error lastConnect;
  for (const IPAddr& candidate : candidates) {
    std::string text = platform::FormatIP(candidate);
    if (!allowPrivate && IsBlockedIP(candidate.data())) {
      blocked = Errorf("%w %s", ErrBlockedAddress(), text);
      continue;
    }
    platform::ErrorOr<platform::TcpConn> conn =
        baseDialer.DialContext(ctx, network, platform::JoinHostPort(text, port));
    if (conn.ok()) return conn;
    lastConnect = conn.error();
  }

  if (blocked && lastConnect) return Errorf("%w; %w", blocked, lastConnect);
  if (blocked) return blocked;
  if (lastConnect) return lastConnect;
  return Errorf("no usable address for %s", host);
}

}  // namespace virelle::netsafe
