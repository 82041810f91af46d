// The measuring half of -inspect: what a row's inspection records, taken
// inside the row's own worker after its verdict. It reads the probe's
// handshake, asks for the front page on the probe's connection, then makes
// a browser-like handshake and a plain one to the address the probe reached.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/library/tls.h"
#include "scanner/scanner.h"

namespace virelle::scanner {

// Where and how the probe reached the site; the further handshakes go the
// same way.
struct InspectionRoute {
  std::string endpoint;   // the address the probe reached and its port, "ip:port"
  std::string sni;        // the server name the probe sent; empty for none
  std::string checkName;  // the name the site is judged by (the row's Host)
  platform::Duration timeout{};
  int proxyVersion = 0;
  std::string userAgent;
};

// Inspects the site behind `probeConn`, a connection that completed its
// handshake with TLS 1.3 and h2 after `probeTime` (dial and handshake). The
// GET runs under `probeCtx` within the connection's own deadlines, which
// then closes; each further handshake takes a start from the rate limiter
// `guarded` carries, if any, and runs under `guarded` with the route's
// timeout. `notAfterUnix` is the leaf's expiry. Returns nothing when
// `guarded` ended during the inspection, so an interrupted scan prints no
// half-measured facts.
std::optional<Inspection> InspectSite(const platform::Context& probeCtx, const platform::Context& guarded,
                                      platform::TlsConn& probeConn, platform::Duration probeTime,
                                      std::optional<int64_t> notAfterUnix, const InspectionRoute& route);

}  // namespace virelle::scanner
