#include "scanner/probe.h"

#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include "netsafe/blocked.h"
#include "netsafe/dialer.h"
#include "netsafe/host.h"
#include "platform/base/format.h"
#include "platform/base/ip.h"
#include "platform/library/resolver.h"
#include "platform/base/text.h"
#include "scanner/inspect.h"
#include "scanner/internal/reach.h"
#include "scanner/internal/site_inspection.h"
#include "scanner/placement.h"
#include "scanner/scan_memo.h"
#include "scanner/target.h"

namespace virelle::scanner {

using platform::Clock;
using platform::Context;
using platform::Errorf;

namespace {

// Why a dial reached no server. A timeout anywhere means a silent address,
// even beside guard refusals of other candidates.
NoHandshake dialFailure(const platform::Error& error) {
  if (error.Is(platform::ErrIOTimeout())) return NoHandshake::kSilent;
  if (error.Is(platform::ErrNoSuchHost())) return NoHandshake::kUnresolved;
  if (error.Is(netsafe::ErrExcludedAddress())) return NoHandshake::kExcluded;
  if (error.Is(netsafe::ErrBlockedAddress())) return NoHandshake::kPrivate;
  return NoHandshake::kRefused;
}

// Why a handshake failed. A server that refuses a hello without a name may
// well serve the names it holds, so that case is told apart.
NoHandshake handshakeFailure(const platform::Error& error, const std::string& sni) {
  if (error.Is(platform::ErrIOTimeout())) return NoHandshake::kSilent;
  if (sni.empty() && error.Is(platform::ErrHelloRefused())) return NoHandshake::kRefusedNameless;
  return NoHandshake::kTlsFailed;
}

// A certificate's name may become the row's target, be looked up in DNS and
// be printed by every writer, so the server chooses none of that beyond what
// a target could say: a host name by the rules targets obey, written as one
// (no brackets, no address literal), and not an address in any looser form
// either, since no client can send an address as the server name (RFC 6066).
// A wildcard fails the host-name rules.
std::optional<std::string> usableName(std::string_view name) {
  const std::string_view trimmed = platform::TrimSpace(name);
  platform::ErrorOr<std::string> host = netsafe::NormalizeHost(trimmed);
  if (!host.ok() || *host != trimmed) return std::nullopt;
  if (platform::ParseIP(*host) || platform::LooksLikeIPv4Number(*host)) return std::nullopt;
  return std::move(host).value();
}

// Fills the certificate fields from the leaf and verifies it. Returns the
// check name: the SNI, or the leaf's first usable name when there is no SNI
// (which then also becomes the result's Host and Target).
std::string examineCertificate(Result& r, const std::vector<platform::Certificate>& chain, const std::string& sni,
                               const std::string& portText, ScanMemo* memo) {
  const platform::Certificate& leaf = chain.front();
  r.CertSubject = leaf.subject;
  if (r.CertSubject.empty() && !leaf.dnsNames.empty()) r.CertSubject = leaf.dnsNames.front();
  r.CertIssuer = leaf.issuer;
  if (leaf.notAfterUnix) r.NotAfter = platform::FormatRFC3339(*leaf.notAfterUnix);
  r.ServerNames = filterUsableSANs(leaf.dnsNames);

  std::string checkName = sni;
  if (sni.empty()) {
    checkName = firstUsableName(leaf);
    if (!checkName.empty()) {
      r.Host = checkName;
      r.Target = platform::JoinHostPort(checkName, portText);
    }
  }
  if (checkName.empty()) {
    r.Reason = "no usable domain in certificate";
    return checkName;
  }
  auto verify = [&]() {
    platform::VerifiedSignatures* signatures = memo ? memo->signatures() : nullptr;
    const platform::Error forName = platform::VerifyChain(chain, checkName, signatures);
    ChainVerdict verdict;
    verdict.nameValid = forName.ok();
    verdict.error = forName.message();
    // The name check only adds a condition to the same path validation, so
    // a chain that verifies for the name verifies without it too.
    verdict.chainValid = verdict.nameValid || platform::VerifyChain(chain, "", signatures).ok();
    return verdict;
  };
  ChainVerdict verdict = memo ? memo->Verdict(chain, checkName, verify) : verify();
  r.CertChainValid = verdict.chainValid;
  r.CertValid = verdict.nameValid;
  if (!r.CertValid) r.Reason = "certificate not trusted: " + verdict.error;
  return checkName;
}

}  // namespace

std::string curveName(uint16_t group) {
  switch (group) {
    case 0:
      return "";
    // The groups a row names; any other shows its number, as it always has.
    case 23:
    case 24:
    case 25:
    case platform::kGroupX25519:
    case platform::kGroupX25519MLKEM768:
      return platform::GroupName(group);
    default:
      return platform::Format("0x%04x", static_cast<int>(group));
  }
}

std::string tlsVersionName(uint16_t version) {
  switch (version) {
    case 0x0301:
      return "1.0";
    case 0x0302:
      return "1.1";
    case platform::kTLS12:
      return "1.2";
    case platform::kTLS13:
      return "1.3";
    default:
      return "unknown";
  }
}

std::vector<std::string> filterUsableSANs(const std::vector<std::string>& names) {
  std::vector<std::string> usable;
  for (const std::string& name : names) {
    if (std::optional<std::string> host = usableName(name)) usable.push_back(std::move(*host));
  }
  return usable;
}

std::string firstUsableName(const platform::Certificate& cert) {
  if (std::optional<std::string> cn = usableName(cert.subject)) return *cn;
  for (const std::string& name : cert.dnsNames) {
    if (std::optional<std::string> host = usableName(name)) return *host;
  }
  return "";
}

void decideVerdict(Result& r, const std::string& checkName) {
  r.Feasible = r.TLS13 && r.H2 && r.X25519 && r.CertValid && r.DirectIP;
  if (r.Feasible || !r.Reason.empty()) return;
  if (!r.DirectIP) {
    r.Reason = "CDN/indirect: " + checkName + " does not resolve to " + r.IP;
  } else if (!r.TLS13) {
    r.Reason = "server does not negotiate TLS 1.3";
  } else if (!r.H2) {
    r.Reason = "server does not negotiate HTTP/2 (h2)";
  } else if (!r.X25519) {
    r.Reason = "server did not use X25519 key exchange";
  }
}

platform::ErrorOr<Result> Scanner::ScanOne(const std::string& target, const std::string& sniOverride,
                                          int proxyVersion, const Context& stop) const {
  platform::ErrorOr<TargetEndpoint> hostPort = splitTarget(target);
  if (!hostPort.ok()) return hostPort.error();
  std::string sni;
  if (platform::TrimSpace(sniOverride).empty()) {
    sni = hostPort->Host;
  } else {
    platform::ErrorOr<std::string> normalized = netsafe::NormalizeHost(platform::TrimSpace(sniOverride));
    if (!normalized.ok()) return Errorf("invalid SNI: %w", normalized.error());
    sni = std::move(normalized).value();
  }
  return probeAddr(hostPort->Host, hostPort->Port, sni, cfg.ScanTimeout, proxyVersion, nullptr, stop);
}

Context Scanner::guardedContext(const Context& parent) const {
  Context guarded = netsafe::ContextWithAllowPrivate(parent, cfg.AllowPrivate);
  if (cfg.Excluded) guarded = netsafe::ContextWithExclusions(guarded, cfg.Excluded);
  if (cfg.Limiter) guarded = netsafe::ContextWithRateLimiter(guarded, cfg.Limiter);
  return guarded;
}

Result Scanner::probeAddr(const std::string& dialHost, int64_t port, const std::string& sni, Duration timeout,
                          int proxyVersion, ScanMemo* memo, const Context& parent) const {
  // A probe on its own has no scan to wait for: its further handshakes
  // follow at once.
  PendingInspection pending;
  Result r = probeAddrDeferring(dialHost, port, sni, timeout, proxyVersion, memo, parent, &pending);
  if (pending.wanted) completeInspection(r, pending, parent);
  return r;
}

void Scanner::completeInspection(Result& r, const PendingInspection& pending, const Context& parent,
                                 const std::function<void(Duration)>& onHandshake) const {
  if (!r.Inspected) return;
  if (!CompleteInspection(guardedContext(parent), pending, *r.Inspected, onHandshake)) {
    r.Inspected.reset();
    return;
  }
  if (r.Located) {
    for (std::string& note : PlacementNotes(*r.Located, cfg.SelfAsn)) r.Inspected->Notes.push_back(std::move(note));
  }
}

Result Scanner::probeAddrDeferring(const std::string& dialHost, int64_t port, const std::string& sni,
                                   Duration timeout, int proxyVersion, ScanMemo* memo, const Context& parent,
                                   PendingInspection* pending, bool startTaken) const {
  const std::string portText = std::to_string(port);
  const std::string endpoint = platform::JoinHostPort(dialHost, portText);

  Result r;
  r.Port = port;
  if (std::optional<platform::IPAddr> ip = platform::ParseIP(dialHost)) r.IP = platform::FormatIP(*ip);
  r.Host = dialHost;
  r.Target = endpoint;
  if (!sni.empty()) r.Host = sni;

  // The start waits for its turn under the rate limit before the probe's
  // clock runs, so the wait never eats into its timeout.
  if (cfg.Limiter && !startTaken) {
    if (platform::Error err = cfg.Limiter->Wait(parent)) {
      r.Reason = "connection failed: " + err.message();
      return r;
    }
  }

  // The probe's context ends with the probe. It is cancelled only through
  // the parent's wake-ups, which the waits below watch, so every wait sleeps
  // until its deadline or the wake-up instead of waking to look for a cancel.
  const Context ctx = guardedContext(parent).WithTimeout(timeout);

  const Clock::time_point start = Clock::now();

  Reach reach = reachServer(ctx, endpoint, timeout, proxyVersion, sni, platform::TlsOffer::kProbe);
  if (reach.remote) r.PrivateTarget = netsafe::IsBlockedIP(reach.remote->ip.data());
  // Where the address sits, for names too: the dial's address is the one a
  // visitor of the name would meet.
  if (cfg.Locate && cfg.Locations && reach.remote) r.Located = Place(*cfg.Locations, reach.remote->ip, cfg.SelfAsn);
  switch (reach.stage) {
    case ReachStage::kDial:
      r.PrivateTarget = reach.error.Is(netsafe::ErrBlockedAddress());
      r.Reason = "connection failed: " + reach.error.message();
      r.Failure = dialFailure(reach.error);
      return r;
    case ReachStage::kProxyHeader:
      r.Reason = "proxy protocol write failed: " + reach.error.message();
      r.Failure = NoHandshake::kRefused;
      return r;
    case ReachStage::kHandshake:
      r.Reason = "TLS handshake failed: " + reach.error.message();
      r.Failure = handshakeFailure(reach.error, sni);
      return r;
    case ReachStage::kDone:
      break;
  }
  r.Latency = Clock::now() - start;
  r.LatencyMs = std::chrono::duration_cast<std::chrono::milliseconds>(*r.Latency).count();

  // Closed by its destructor on every path from here.
  platform::TlsConn& tls = *reach.conn;
  r.TLS13 = tls.version() == platform::kTLS13;
  r.TLSVersion = tlsVersionName(tls.version());
  r.ALPN = tls.alpn();
  r.H2 = r.ALPN == "h2";
  const uint16_t group = tls.group();
  r.CurveID = curveName(group);
  r.X25519 = group == platform::kGroupX25519 || group == platform::kGroupX25519MLKEM768;
  const std::vector<platform::Certificate> chain = tls.PeerChain();
  const bool inspect = cfg.Inspect && r.TLS13 && r.H2;
  // A polite close at once, as before any inspection existed; an inspection
  // still needs the connection for its request.
  if (!inspect) (void)tls.Close();

  std::string checkName;
  if (!chain.empty()) {
    checkName = examineCertificate(r, chain, sni, portText, memo);
  } else {
    r.Reason = "no certificate presented";
  }

  // Only an address reached without SNI must prove that its certificate's
  // name leads back to it; a name we were given is trusted as the route.
  r.DirectIP = true;
  if (sni.empty() && !r.IP.empty() && !checkName.empty()) {
    r.DirectIP = false;
    platform::ErrorOr<std::vector<std::string>> addrs =
        memo ? memo->Lookup(ctx, checkName) : platform::LookupHost(ctx, checkName);
    if (addrs.ok()) {
      for (const std::string& addr : *addrs) {
        if (addr == r.IP) r.DirectIP = true;
      }
    }
  }

  decideVerdict(r, checkName);

  if (inspect) {
    InspectionRoute route;
    route.endpoint = reach.remote ? reach.remote->String() : endpoint;
    route.sni = sni;
    route.checkName = r.Host;
    route.timeout = timeout;
    route.proxyVersion = proxyVersion;
    route.userAgent = cfg.UserAgent;
    route.client = cfg.Client;
    const platform::Certificate leaf = chain.empty() ? platform::Certificate() : chain.front();
    r.Inspected = InspectProbeConnection(ctx, tls, leaf, route);
    if (parent.err()) {
      r.Inspected.reset();
    } else if (pending) {
      pending->wanted = true;
      pending->route = std::move(route);
      pending->leafNames = leaf.dnsNames;
      if (leaf.notAfterUnix && leaf.notBeforeUnix) pending->lifetimeSeconds = *leaf.notAfterUnix - *leaf.notBeforeUnix;
    }
  }
  return r;
}

}  // namespace virelle::scanner
