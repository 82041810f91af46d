// The reduction of a batch scan's results to one row per target, best first:
// the rows are kept as results arrive, in any order, and sorted at the end.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "scanner/scanner.h"

namespace virelle::scanner {

// Keeps one row per target while results arrive in any order; targets that
// differ only in the case of their letters are one, and the row shows the
// spelling of the first. Each result
// comes with its sequence number (its place in task order, rejected targets
// after every task); the rows come out as if the results had been taken in
// sequence order, a target's first result fixing its place and a later one
// replacing the kept one when betterResult holds. Not safe for concurrent
// use.
class RowKeeper {
 public:
  void Add(uint64_t seq, Result result);
  // Returns the kept rows in the order of their targets' first appearance.
  std::vector<Result> Take() &&;

 private:
  struct Kept {
    uint64_t first;  // the lowest sequence number seen for the target
    uint64_t seq;    // the kept result's
    std::string spelling;  // the target as the first result wrote it
    Result row;
  };
  std::unordered_map<std::string, Kept> rows_;
};

// Returns true iff `candidate` should replace `kept` as the row of their
// common target: a feasible result beats an infeasible one; with equal
// feasibility a completed handshake (Latency present) beats none and a faster
// one beats a slower one, at full precision. Ties keep `kept`.
bool betterResult(const Result& candidate, const Result& kept);

// Sorts stably: feasible results first, each group by ascending Latency at
// full precision, rows without a handshake first.
void sortResults(std::vector<Result>& results);

}  // namespace virelle::scanner
