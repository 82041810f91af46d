#include "scanner/internal/row_keeper.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/base/text.h"
#include "scanner/inspect.h"

namespace virelle::scanner {

bool betterResult(const Result& candidate, const Result& kept) {
  if (candidate.Feasible != kept.Feasible) return candidate.Feasible;
  return candidate.Latency && (!kept.Latency || *candidate.Latency < *kept.Latency);
}

void RowKeeper::Add(uint64_t seq, Result result) {
  // Names are case-insensitive (addresses and ports have no case to fold),
  // so ALPHA.TEST and alpha.test are one target.
  std::string key = platform::ToLowerASCII(result.Target);
  auto it = rows_.find(key);
  if (it == rows_.end()) {
    std::string spelling = result.Target;
    rows_.emplace(std::move(key), Kept{seq, seq, std::move(spelling), std::move(result)});
    return;
  }
  Kept& k = it->second;
  if (seq < k.first) {
    k.first = seq;
    k.spelling = result.Target;
  }
  // Laid out in sequence order, the later of the two replaces the earlier
  // only when it is better; so an earlier arrival wins unless the kept one
  // beats it.
  const bool replace = seq > k.seq ? betterResult(result, k.row) : !betterResult(k.row, result);
  if (replace) {
    k.seq = seq;
    k.row = std::move(result);
  }
}

std::vector<Result> RowKeeper::Take() && {
  std::vector<std::pair<uint64_t, Result*>> order;
  order.reserve(rows_.size());
  for (auto& [target, k] : rows_) {
    k.row.Target = std::move(k.spelling);
    order.emplace_back(k.first, &k.row);
  }
  std::sort(order.begin(), order.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Result> rows;
  rows.reserve(order.size());
  for (auto& [first, row] : order) rows.push_back(std::move(*row));
  rows_.clear();
  return rows;
}

void sortResults(std::vector<Result>& results) {
  std::stable_sort(results.begin(), results.end(), [](const Result& a, const Result& b) {
    if (a.Feasible != b.Feasible) return a.Feasible;
    // Inspected feasible rows (only -inspect gives any): fewest notes that
    // break first, then fewest that stand out, then the steadier figure of
    // the inspection's handshakes, to the whole millisecond: sites a tenth
    // of a millisecond apart differ by the machine's own timing, and keep
    // the order they were given in, run after run.
    if (a.Feasible && a.Inspected && b.Inspected) {
      const Inspection &x = *a.Inspected, &y = *b.Inspected;
      const NoteWeight wx = WeighNotes(x.Notes), wy = WeighNotes(y.Notes);
      if (wx.breaks != wy.breaks) return wx.breaks < wy.breaks;
      if (wx.standsOut != wy.standsOut) return wx.standsOut < wy.standsOut;
      return std::llround(x.HandshakeMs.Median) < std::llround(y.HandshakeMs.Median);
    }
    // No handshake (absent) sorts before any.
    return a.Latency < b.Latency;
  });
}

}  // namespace virelle::scanner
