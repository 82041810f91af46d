// The process-wide client contexts, one per offer, built on first use and
// read-only afterwards, so any number of threads may use them; and the
// mapping from OpenSSL's group numbers to IANA's.
#pragma once

#include <cstdint>

#include "platform/library/internal/openssl.h"
#include "platform/library/tls.h"

namespace virelle::platform::internal {

// The probe's context: TLS 1.2 to 1.3, ALPN "h2" then "http/1.1", no
// verification during the handshake, no session cache and no tickets, groups
// as ClientGroupsList(). The caller does not own it and must not change it.
SSL_CTX* ClientContext();

// The context of `offer` (ClientContext() for the probe's), as above.
SSL_CTX* OfferContext(TlsOffer offer);

// Maps the group that SSL_get_negotiated_group reports (a NID, or
// TLSEXT_nid_unknown plus the IANA id for groups without a NID) to its IANA
// supported-group id; 0 for none or an unknown NID.
uint16_t GroupIdFromNid(int nid);

}  // namespace virelle::platform::internal
