// The guarded dialer: every TCP connection a probe opens goes through it. It
// resolves the host itself, refuses candidate addresses in the blocked ranges
// unless the caller's context allows private targets, and connects only to
// literal addresses that passed the screen, one at a time, each attempt capped
// at 10 seconds and by the context. Refusals wrap ErrBlockedAddress(). The
// context may also carry a list of excluded addresses, refused whatever the
// allow-private flag says (wrapping ErrExcludedAddress()), and a rate
// limiter that every further candidate's attempt waits for.
#pragma once

#include <memory>
#include <string_view>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "netsafe/address_set.h"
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

// The error every refusal of an excluded address wraps ("excluded
// address"). Created before main; compare with Is().
const platform::Error& ErrExcludedAddress();

// Returns a child of `parent` that carries the sealed set `excluded` (none:
// nothing excluded); the dialer never connects to an address in it.
platform::Context ContextWithExclusions(const platform::Context& parent,
                                        std::shared_ptr<const AddressSet> excluded);

// Connects to `address` ("host:port", "[v6]:port") over `network` ("tcp").
// A literal host is the only candidate; a name is resolved (both families,
// under the context). Candidates in the blocked ranges are skipped unless the
// context allows private targets; the others are dialled in order until one
// accepts; candidates in the context's exclusions are skipped always.
// Errors: the splitting or lookup error unchanged; "blocked private/internal
// address <last blocked candidate>"; "excluded address <last excluded
// candidate>"; those messages and the last connect error, in that order,
// joined by "; " (wrapping each); the last connect error alone; or "no
// usable address for <host>". The connection belongs to the caller. The
// first attempt takes no token of the context's rate limiter, since the
// caller took one for its dial (see rate_limiter.h); every further one does.
platform::ErrorOr<platform::TcpConn> SSRFGuardedDialContext(const platform::Context& ctx,
                                                           std::string_view network,
                                                           std::string_view address);

}  // namespace virelle::netsafe
