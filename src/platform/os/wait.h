// A wait on nothing but time and a context: for code that must hold back
// (a rate limit) yet end at once when the context does, like every wait on a
// socket.
#pragma once

#include "platform/base/context.h"
#include "platform/base/error.h"

namespace virelle::platform {

// Waits until `until` or until `ctx` ends, whichever comes first. Returns
// none at `until` and ctx.err() when the context ended first. The context's
// wake-ups are watched, so a fired one ends the wait at once; only a cancel
// function is looked for on a timer (kCancelPollInterval). Fails with the
// system's poll error.
Error WaitUntil(const Context& ctx, Clock::time_point until);

}  // namespace virelle::platform
