// The measuring half of -inspect, in two steps. On the probe's own
// connection, inside the probe's worker: the server's handshake as the probe
// saw it, the front page over h2, the session tickets and the HTTP/2
// settings that came with it. Then, in a phase of their own once the scan's
// probes are done (so they do not compete with the scan for the machine),
// the further handshakes to the address the probe reached: the browser
// profile's, four plain ones, the certificate's other names and one without
// a name. Their times are the samples; what failed is a fact too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
  platform::TlsOffer client = platform::TlsOffer::kChrome;  // the browser profile
};

// What the further handshakes of a row need from its probe.
struct PendingInspection {
  bool wanted = false;  // the probe asked for them: its row was inspected on its connection
  InspectionRoute route;
  // The leaf's DNS names, in its order.
  std::vector<std::string> leafNames;
  // The leaf's lifetime (notAfter minus notBefore) in seconds; none unknown.
  std::optional<int64_t> lifetimeSeconds;
};

// How many rows the phase of further handshakes inspects at once, whatever
// the scan's concurrency: enough to finish soon, few enough that the samples
// measure the site and not the scanner.
inline constexpr int64_t kInspectionConcurrency = 4;

// How many of the leaf's other names are tried as server names.
inline constexpr size_t kOtherNamesTried = 4;

// How many plain handshakes the phase takes as samples, beside the
// profile's.
inline constexpr int kPlainSamples = 4;

// The first step, on `probeConn`, a connection that completed its handshake
// with TLS 1.3 and h2: the probe's handshake facts, then the front page under
// `probeCtx` within the connection's own deadlines, then what else the
// server sent meanwhile (its tickets); the connection is closed afterwards.
// `leaf` is the certificate it presented. The samples, the notes and the
// facts of the further handshakes stay for CompleteInspection.
Inspection InspectProbeConnection(const platform::Context& probeCtx, platform::TlsConn& probeConn,
                                  const platform::Certificate& leaf, const InspectionRoute& route);

// The second step: the further handshakes of `pending`, each taking a start
// from the rate limiter `guarded` carries, if any, and running under
// `guarded` with the route's timeout; then the samples and the notes (of
// kInspectionNotes) into `in`. Returns false when `guarded` ended on the way,
// so that an interrupted scan prints no half-measured facts.
bool CompleteInspection(const platform::Context& guarded, const PendingInspection& pending, Inspection& in);

}  // namespace virelle::scanner
