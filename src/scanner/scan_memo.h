// What one batch scan learns once and reuses: large ranges often present the
// same chain on thousands of addresses and name the same site, so the chain
// verdict and the direct-resolution lookup are worth computing once per scan.
// A memo lives for one scan only, so nothing stale outlives it. Chains that
// differ but share an intermediate have its signature checked once.
#pragma once

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/library/tls.h"

namespace virelle::scanner {

// The outcome of verifying one presented chain for one check name.
struct ChainVerdict {
  bool chainValid = false;  // verifies without the name
  bool nameValid = false;   // verifies for the name
  std::string error;        // the verifier's reason when nameValid is false
};

// Shared by the probes of one scan; safe to use from any number of them at
// once. Concurrent requests for the same key wait for one computation.
class ScanMemo {
 public:
  // Returns the verdict for this exact chain (leaf first, compared by DER
  // bytes) and name, running `verify` only for the first request of a pair.
  ChainVerdict Verdict(const std::vector<platform::Certificate>& chain, const std::string& name,
                       const std::function<ChainVerdict()>& verify);

  // Returns the addresses `name` resolves to, looking it up once per scan.
  // A failed lookup is not shared: a probe whose own context is still live
  // makes its own attempt, so one probe's deadline never fails another.
  platform::ErrorOr<std::vector<std::string>> Lookup(const platform::Context& ctx, const std::string& name);

  // The CA signatures this scan's chain verifications have found good.
  platform::VerifiedSignatures* signatures() { return &signatures_; }

 private:
  using Addresses = platform::ErrorOr<std::vector<std::string>>;

  std::mutex mu_;
  std::map<std::string, std::shared_future<ChainVerdict>> verdicts_;
  std::map<std::string, std::shared_future<Addresses>> lookups_;
  platform::VerifiedSignatures signatures_;
};

}  // namespace virelle::scanner
