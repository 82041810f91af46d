// The endpoint probe: one TCP connection through the guarded dialer, an
// optional PROXY header, a TLS client handshake, and the verdict on what the
// server negotiated and presented. Scanner::probeAddr and Scanner::ScanOne
// (declared in scanner.h) are built from the helpers here, which are exposed
// for the batch scan and for tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/library/tls.h"
#include "scanner/scanner.h"

namespace virelle::scanner {

// Returns the display name of an IANA key-exchange group: "" for 0, "P-256",
// "P-384", "P-521", "X25519", "X25519MLKEM768", else "0x" and at least four
// lower-case hexadecimal digits.
std::string curveName(uint16_t group);

// Returns "1.0", "1.1", "1.2" or "1.3" for TLS versions 0x0301 to 0x0304,
// else "unknown".
std::string tlsVersionName(uint16_t version);

// A certificate name is usable when, trimmed of white space, it is a host
// name that NormalizeHost keeps as it is (so no wildcard, control byte,
// bracket or name over 253 bytes) and not an address, neither a literal nor
// a form like "0177.0.0.1" that others read as one (LooksLikeIPv4Number).
// Returns the usable names, trimmed, in their order. Always a list, possibly
// empty.
std::vector<std::string> filterUsableSANs(const std::vector<std::string>& names);

// Returns the certificate's first usable name: the trimmed subject common
// name if usable, else the first usable DNS name, trimmed, else "".
std::string firstUsableName(const platform::Certificate& cert);

// Fills an empty Reason of a result that is not feasible with the first
// applicable verdict: "CDN/indirect: <checkName> does not resolve to <IP>",
// then missing TLS 1.3, h2 and X25519, in that order. Sets Feasible first.
void decideVerdict(Result& r, const std::string& checkName);

}  // namespace virelle::scanner
