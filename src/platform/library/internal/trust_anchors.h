// Filling an OpenSSL certificate store from the places of TrustLocations, for
// the process-wide trust store and its tests.
#pragma once

#include <vector>

#include "platform/library/internal/openssl.h"
#include "platform/library/trust_store.h"

namespace virelle::platform {

// Adds to `store` the trusted roots of the system's certificate store, on a
// system that keeps its roots in one rather than in files. Returns true iff it
// added a certificate; where there is no such store it adds nothing.
bool AddSystemStoreRoots(X509_STORE* store);

// Adds to `store` the roots of the system's certificate store when
// `locations` ask for it, the certificates of the bundle file that `locations` choose
// and a lookup in each of its directories that exist. Returns true iff the
// store or file held a certificate or a directory holds a hashed certificate entry;
// false means every verification against `store` will fail. With `faults`,
// appends one entry for each of certFile and certDir that is set and adds no
// certificate, file first; directories that can be read but hold no
// certificate count only when nothing else gave one.
bool LoadTrustAnchors(X509_STORE* store, const TrustLocations& locations,
                      std::vector<TrustVariableFault>* faults = nullptr);

}  // namespace virelle::platform
