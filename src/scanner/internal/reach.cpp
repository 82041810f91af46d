#include "scanner/internal/reach.h"

#include <utility>

#include "netsafe/dialer.h"
#include "scanner/proxy_header.h"

namespace virelle::scanner {

Reach reachServer(const platform::Context& ctx, const std::string& endpoint, platform::Duration timeout,
                  int proxyVersion, const std::string& sni, platform::TlsOffer offer) {
  Reach reach;
  platform::ErrorOr<platform::TcpConn> dialed = netsafe::SSRFGuardedDialContext(ctx, "tcp", endpoint);
  if (!dialed.ok()) {
    reach.error = dialed.error();
    return reach;
  }
  platform::TcpConn& tcp = *dialed;
  reach.remote = tcp.RemoteAddr();
  // A second bound beside the context's, on every read and write.
  tcp.SetDeadline(platform::DeadlineAfter(timeout));
  if (proxyVersion > 0) {
    if (platform::Error err = writeProxyProtocolHeader(tcp, proxyVersion)) {
      reach.stage = ReachStage::kProxyHeader;
      reach.error = err;
      return reach;
    }
  }
  platform::ErrorOr<platform::TlsConn> tls = platform::TlsConn::Handshake(ctx, std::move(tcp), sni, offer);
  if (!tls.ok()) {
    reach.stage = ReachStage::kHandshake;
    reach.error = tls.error();
    return reach;
  }
  reach.stage = ReachStage::kDone;
  reach.conn.emplace(std::move(tls).value());
  return reach;
}

}  // namespace virelle::scanner
