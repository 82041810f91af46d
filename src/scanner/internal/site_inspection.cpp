#include "scanner/internal/site_inspection.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <utility>
#include <vector>

#include "netsafe/rate_limiter.h"
#include "platform/base/text.h"
#include "platform/library/http2.h"
#include "scanner/inspect.h"
#include "scanner/internal/reach.h"

namespace virelle::scanner {

using platform::Clock;

namespace {

// One further handshake of the inspection, closed at once: how long its dial
// and handshake took, what the server's side looked like and what it
// negotiated, or why it did not complete.
struct Attempt {
  bool started = false;  // it took its start (the context had not ended first)
  Reach reach;           // the connection is closed; the rest stays
  platform::Duration elapsed{};
  platform::HandshakeFacts facts;
  uint16_t version = 0;
  std::string alpn;
  std::vector<platform::Certificate> chain;

  bool completed() const { return reach.stage == ReachStage::kDone; }
  bool tls13WithH2() const { return completed() && version == platform::kTLS13 && alpn == "h2"; }
};

Attempt handshakeOnce(const platform::Context& guarded, const InspectionRoute& route, const std::string& sni,
                      platform::TlsOffer offer) {
  Attempt attempt;
  if (netsafe::RateLimiter* limiter = netsafe::RateLimiterFromContext(guarded)) {
    if (limiter->Wait(guarded)) return attempt;
  }
  if (guarded.err()) return attempt;
  attempt.started = true;
  platform::PrepareOffer(offer);
  const platform::Context ctx = guarded.WithTimeout(route.timeout);
  // From the start of the connect to the end of the handshake: the route's
  // endpoint is an address, so no name lookup is in it.
  const Clock::time_point start = Clock::now();
  attempt.reach = reachServer(ctx, route.endpoint, route.timeout, route.proxyVersion, sni, offer);
  if (!attempt.completed()) return attempt;
  attempt.elapsed = Clock::now() - start;
  platform::TlsConn& conn = *attempt.reach.conn;
  attempt.facts = conn.HandshakeFacts();
  attempt.version = conn.version();
  attempt.alpn = conn.alpn();
  attempt.chain = conn.PeerChain();
  (void)conn.Close();
  attempt.reach.conn.reset();
  return attempt;
}

// Why `attempt`, which took its start, gave no handshake that serves: in the
// words of a row's reason.
std::string failureText(const Attempt& attempt) {
  switch (attempt.reach.stage) {
    case ReachStage::kDial:
      return "connection failed: " + attempt.reach.error.message();
    case ReachStage::kProxyHeader:
      return "proxy protocol write failed: " + attempt.reach.error.message();
    case ReachStage::kHandshake:
      return "TLS handshake failed: " + attempt.reach.error.message();
    case ReachStage::kDone:
      break;
  }
  return "no TLS 1.3 with h2";
}

// True iff the server refused, reset or let time out a connection it had
// just served: what a site that turns away repeated visitors from one
// address does, as opposed to answering with a TLS alert.
bool refusedOrReset(const Attempt& attempt) {
  const platform::Error& err = attempt.reach.error;
  switch (attempt.reach.stage) {
    case ReachStage::kDial:
    case ReachStage::kProxyHeader:
      return true;
    case ReachStage::kHandshake:
      return err.Is(platform::ErrIOTimeout()) || err.Is(platform::ErrEndOfFile()) ||
             err.message().find("reset") != std::string::npos ||
             err.message().find("broken pipe") != std::string::npos;
    case ReachStage::kDone:
      return false;
  }
  return false;
}

std::string lowerName(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  return platform::ToLowerASCII(name);
}

// The leaf's other names a visitor could send: no wildcards, not the check
// name, the check name's "www." twin first when the leaf has it, then the
// leaf's order; at most kOtherNamesTried.
std::vector<std::string> otherNames(const std::vector<std::string>& leafNames, std::string_view checkName) {
  const std::string check = lowerName(checkName);
  const std::string twin = check.starts_with("www.") ? check.substr(4) : "www." + check;
  std::vector<std::string> names;
  auto take = [&](const std::string& name) {
    const std::string lower = lowerName(name);
    if (name.empty() || name.starts_with("*") || lower == check || names.size() >= kOtherNamesTried) return;
    for (const std::string& taken : names) {
      if (lowerName(taken) == lower) return;
    }
    names.push_back(name);
  };
  for (const std::string& name : leafNames) {
    if (lowerName(name) == twin) take(name);
  }
  for (const std::string& name : leafNames) take(name);
  return names;
}

// True iff `attempt` served `name`: TLS 1.3 with h2 and a chain valid for it.
bool serves(const Attempt& attempt, std::string_view name) {
  return attempt.tls13WithH2() && !platform::VerifyChain(attempt.chain, name);
}

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Inspection InspectProbeConnection(const platform::Context& probeCtx, platform::TlsConn& probeConn,
                                  const platform::Certificate& leaf, const InspectionRoute& route) {
  Inspection in;
  in.Client = std::string(platform::OfferName(route.client));
  const platform::HandshakeFacts probeFacts = probeConn.HandshakeFacts();
  in.LargestRecord = static_cast<int64_t>(probeFacts.largestRecord);
  in.ServerFlightBytes = static_cast<int64_t>(probeFacts.serverFlightBytes);

  const platform::Http2Response page =
      platform::Http2Get(probeCtx, probeConn, platform::Http2Request{route.checkName, "/", route.userAgent});
  // The tickets came while the page was read.
  for (size_t length : probeConn.HandshakeFacts().tickets) in.Tickets.push_back(static_cast<int64_t>(length));
  (void)probeConn.Close();
  in.Http = HttpFacts{page.status, page.location, page.h3Advertised, page.error};
  for (const platform::Http2Setting& setting : page.settings) in.H2Settings.push_back({setting.id, setting.value});

  if (leaf.notAfterUnix) in.DaysLeft = DaysLeft(*leaf.notAfterUnix, nowUnix());
  in.OcspResponder = leaf.ocspResponder;
  return in;
}

bool CompleteInspection(const platform::Context& guarded, const PendingInspection& pending, Inspection& in) {
  const InspectionRoute& route = pending.route;
  std::vector<platform::Duration> samples;
  bool repeatRefused = false;
  auto failed = [&](std::string handshake, const Attempt& attempt) {
    in.Errors.push_back(HandshakeFailure{std::move(handshake), failureText(attempt)});
  };

  // A browser sends the name it visits, which is the check name even where
  // the probe reached an address without one.
  const Attempt browser = handshakeOnce(guarded, route, route.checkName, route.client);
  if (!browser.started) return false;
  if (browser.completed()) {
    samples.push_back(browser.elapsed);
    const platform::HandshakeFacts& facts = browser.facts;
    in.LargestRecord = std::max(in.LargestRecord, static_cast<int64_t>(facts.largestRecord));
    in.ServerFlightBytes = std::max(in.ServerFlightBytes, static_cast<int64_t>(facts.serverFlightBytes));
    if (facts.certificateBytes) in.CertificateBytes = static_cast<int64_t>(*facts.certificateBytes);
    in.OcspStapled = facts.ocspStapled;
    // Without the hybrid in the library the offer was not a current
    // browser's, so neither the group it ended in nor whether it met a
    // retry says anything about a browser.
    if (platform::HybridGroupAvailable()) {
      in.BrowserGroup = facts.group;
      in.HelloRetry = facts.helloRetry;
    }
  } else {
    failed("browser", browser);
    repeatRefused = repeatRefused || refusedOrReset(browser);
  }

  for (int i = 0; i < kPlainSamples; ++i) {
    const Attempt plain = handshakeOnce(guarded, route, route.sni, platform::TlsOffer::kProbe);
    if (!plain.started) return false;
    if (plain.completed()) {
      samples.push_back(plain.elapsed);
    } else {
      failed("plain", plain);
      repeatRefused = repeatRefused || refusedOrReset(plain);
    }
  }

  if (serves(browser, route.checkName)) in.AcceptedNames.push_back(route.checkName);
  for (const std::string& name : otherNames(pending.leafNames, route.checkName)) {
    const Attempt named = handshakeOnce(guarded, route, name, route.client);
    if (!named.started) return false;
    if (serves(named, name)) {
      in.AcceptedNames.push_back(name);
    } else if (!named.completed() || !named.tls13WithH2()) {
      failed("name:" + name, named);
    } else {
      in.Errors.push_back(HandshakeFailure{"name:" + name, "certificate not valid for the name"});
    }
  }

  const Attempt nameless = handshakeOnce(guarded, route, "", platform::TlsOffer::kProbe);
  if (!nameless.started) return false;
  in.NoSni = nameless.tls13WithH2();
  if (!in.NoSni) failed("no-sni", nameless);

  if (guarded.err()) return false;
  in.HandshakeMs = SummarizeHandshakes(std::move(samples));
  in.Notes = InspectionNotes(in, route.checkName, NoteInputs{pending.lifetimeSeconds, repeatRefused});
  return true;
}

}  // namespace virelle::scanner
