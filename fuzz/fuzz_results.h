// Decodes fuzz input into a short list of scan results for the writer
// targets: one to four records whose string fields, flags, integers and
// certificate names all come from the input.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

#include "scanner/scanner.h"

namespace virelle::fuzz {

inline std::vector<scanner::Result> DecodeResults(FuzzedDataProvider& in) {
  std::vector<scanner::Result> results(in.ConsumeIntegralInRange<size_t>(1, 4));
  for (scanner::Result& r : results) {
    // Strings first, so that short inputs still reach the fields printed in
    // every format; the rest default to zero when the input runs out.
    r.Target = in.ConsumeRandomLengthString(300);
    r.Reason = in.ConsumeRandomLengthString(300);
    r.Host = in.ConsumeRandomLengthString(300);
    r.IP = in.ConsumeRandomLengthString(64);
    r.TLSVersion = in.ConsumeRandomLengthString(16);
    r.ALPN = in.ConsumeRandomLengthString(32);
    r.CurveID = in.ConsumeRandomLengthString(32);
    r.CertSubject = in.ConsumeRandomLengthString(300);
    r.CertIssuer = in.ConsumeRandomLengthString(300);
    r.NotAfter = in.ConsumeRandomLengthString(32);
    uint8_t flags = in.ConsumeIntegral<uint8_t>();
    r.Feasible = flags & 1;
    r.PrivateTarget = flags & 2;
    r.DirectIP = flags & 4;
    r.TLS13 = flags & 8;
    r.H2 = flags & 16;
    r.X25519 = flags & 32;
    r.CertValid = flags & 64;
    r.CertChainValid = flags & 128;
    r.Port = in.ConsumeIntegral<int64_t>();
    r.LatencyMs = in.ConsumeIntegral<int64_t>();
    uint8_t names = in.ConsumeIntegral<uint8_t>();
    if (names & 0x80) {
      r.ServerNames.emplace();
      for (int i = 0; i < (names & 3); ++i) r.ServerNames->push_back(in.ConsumeRandomLengthString(100));
    }
  }
  return results;
}

}  // namespace virelle::fuzz
