#include "scanner/scan_memo.h"

#include "platform/library/resolver.h"
#include "platform/os/socket.h"

namespace virelle::scanner {

namespace {

// The key of a chain and a name: each certificate's DER bytes with its
// length in front (so no two chains can run together), then the name.
std::string chainKey(const std::vector<platform::Certificate>& chain, const std::string& name) {
  std::string key;
  for (const platform::Certificate& cert : chain) {
    const std::string& der = cert.der;
    if (der.empty()) return {};  // not encodable: never shared
    key += std::to_string(der.size()) + ":";
    key += der;
  }
  return key + "|" + name;
}

}  // namespace

ChainVerdict ScanMemo::Verdict(const std::vector<platform::Certificate>& chain, const std::string& name,
                               const std::function<ChainVerdict()>& verify) {
  std::string key = chainKey(chain, name);
  if (key.empty()) return verify();
  std::promise<ChainVerdict> promise;
  std::shared_future<ChainVerdict> shared;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto found = verdicts_.find(key);
    if (found != verdicts_.end()) {
      shared = found->second;
    } else {
      verdicts_.emplace(std::move(key), promise.get_future().share());
    }
  }
  if (shared.valid()) return shared.get();
  ChainVerdict verdict = verify();
  promise.set_value(verdict);
  return verdict;
}

platform::ErrorOr<std::vector<std::string>> ScanMemo::Lookup(const platform::Context& ctx,
                                                            const std::string& name) {
  std::promise<Addresses> promise;
  std::shared_future<Addresses> shared;
  bool mine = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto found = lookups_.find(name);
    if (found == lookups_.end()) {
      shared = promise.get_future().share();
      lookups_.emplace(name, shared);
      mine = true;
    } else {
      shared = found->second;
    }
  }
  if (mine) {
    Addresses addresses = platform::LookupHost(ctx, name);
    if (!addresses.ok()) {
      // Later probes try for themselves rather than inherit this failure.
      std::lock_guard<std::mutex> lock(mu_);
      lookups_.erase(name);
    }
    promise.set_value(addresses);
    return addresses;
  }
  // Wait for the lookup in flight, but no longer than this probe may.
  if (std::optional<platform::Clock::time_point> deadline = ctx.deadline()) {
    if (shared.wait_until(*deadline) != std::future_status::ready) {
      return platform::Errorf("lookup %s: %w", name, platform::ContextWaitError(platform::ErrDeadlineExceeded()));
    }
  }
  Addresses addresses = shared.get();
  if (addresses.ok() || ctx.err()) return addresses;
  return platform::LookupHost(ctx, name);
}

}  // namespace virelle::scanner
