// The guarded dialer: every TCP connection a probe opens goes through it. It
// resolves the host itself, refuses candidate addresses in the blocked ranges
// unless the caller's context allows private targets, and connects only to
// literal addresses that passed the screen, one at a time, each attempt capped
// at 10 seconds and by the context. Refusals wrap ErrBlockedAddress().
#pragma once

#include <string_view>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/os/socket.h"

namespace virelle::netsafe {

// Returns a child of `parent` that carries the allow-private flag `allow`;
// the parent's deadline, cancellation and other values pass through.
platform::Context ContextWithAllowPrivate(const platform::Context& parent, bool allow);

// Returns the allow-private flag stored by the nearest context that stores
// one; false when none does.
bool AllowPrivateFromContext(const platform::Context& ctx);

// The error every refusal of the guarded dialer wraps ("blocked
// private/internal address"). Created before main; compare with Is().
const platform::Error& ErrBlockedAddress();

// Connects to `address` ("host:port", "[v6]:port") over `network` ("tcp").
// A literal host is the only candidate; a name is resolved (both families,
// under the context). Candidates in the blocked ranges are skipped unless the
// context allows private targets; the others are dialled in order until one
// accepts. Errors: the splitting or lookup error unchanged; "blocked
// private/internal address <last blocked candidate>"; that message, "; " and
// the last connect error (wrapping both); the last connect error alone; or
// "no usable address for <host>". The connection belongs to the caller.
platform::ErrorOr<platform::TcpConn> SSRFGuardedDialContext(const platform::Context& ctx,
                                                           std::string_view network,
                                                           std::string_view address);

}  // namespace virelle::netsafe
