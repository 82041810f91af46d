#include "scanner/internal/site_inspection.h"

#include <chrono>
#include <vector>

#include "netsafe/rate_limiter.h"
#include "platform/library/http2.h"
#include "scanner/inspect.h"
#include "scanner/internal/reach.h"

namespace virelle::scanner {

using platform::Clock;

namespace {

// One further handshake of the inspection, closed at once: how long its dial
// and handshake took, and what the server's side looked like; nothing when
// it could not start or did not complete.
struct Sample {
  platform::Duration elapsed{};
  platform::HandshakeFacts facts;
};

std::optional<Sample> handshakeOnce(const platform::Context& guarded, const InspectionRoute& route,
                                    const std::string& sni, platform::TlsOffer offer) {
  if (netsafe::RateLimiter* limiter = netsafe::RateLimiterFromContext(guarded)) {
    if (limiter->Wait(guarded)) return std::nullopt;
  }
  platform::PrepareOffer(offer);
  const platform::Context ctx = guarded.WithTimeout(route.timeout);
  const Clock::time_point start = Clock::now();
  Reach reach = reachServer(ctx, route.endpoint, route.timeout, route.proxyVersion, sni, offer);
  if (reach.stage != ReachStage::kDone) return std::nullopt;
  Sample sample{Clock::now() - start, reach.conn->HandshakeFacts()};
  (void)reach.conn->Close();
  return sample;
}

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::optional<Inspection> InspectSite(const platform::Context& probeCtx, const platform::Context& guarded,
                                      platform::TlsConn& probeConn, platform::Duration probeTime,
                                      std::optional<int64_t> notAfterUnix, const InspectionRoute& route) {
  Inspection in;
  const platform::HandshakeFacts probeFacts = probeConn.HandshakeFacts();
  in.LargestRecord = static_cast<int64_t>(probeFacts.largestRecord);
  in.ServerFlightBytes = static_cast<int64_t>(probeFacts.serverFlightBytes);

  const platform::Http2Response page =
      platform::Http2Get(probeCtx, probeConn, platform::Http2Request{route.checkName, "/", route.userAgent});
  (void)probeConn.Close();
  in.Http = HttpFacts{page.status, page.location, page.h3Advertised, page.error};

  std::vector<platform::Duration> times{probeTime};
  // A browser sends the name it visits, which is the check name even where
  // the probe reached an address without one.
  if (std::optional<Sample> browser = handshakeOnce(guarded, route, route.checkName, platform::TlsOffer::kChrome)) {
    times.push_back(browser->elapsed);
    in.HelloRetry = browser->facts.helloRetry;
    // Without the hybrid in the library the offer was not a current
    // browser's, so the group it ended in says nothing.
    if (platform::HybridGroupAvailable()) in.BrowserGroup = browser->facts.group;
    in.OcspStapled = browser->facts.ocspStapled;
  }
  if (std::optional<Sample> plain = handshakeOnce(guarded, route, route.sni, platform::TlsOffer::kProbe)) {
    times.push_back(plain->elapsed);
  }
  if (guarded.err()) return std::nullopt;

  in.HandshakeMs = SummarizeHandshakes(std::move(times));
  if (notAfterUnix) in.DaysLeft = DaysLeft(*notAfterUnix, nowUnix());
  in.Notes = InspectionNotes(in, route.checkName);
  return in;
}

}  // namespace virelle::scanner
