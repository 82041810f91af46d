// The scanner configuration the scanner's tests start from, so each test
// states only what it changes. Every test server listens on loopback, so
// private targets are allowed; the limits are the command line's defaults.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "scanner/scanner.h"

namespace virelle::scanner {

// Returns a configuration with `concurrency` workers and `timeout` for every
// probe, names and addresses alike.
inline Config TestConfig(int64_t concurrency = 1, Duration timeout = std::chrono::seconds(5)) {
  Config cfg;
  cfg.Concurrency = concurrency;
  cfg.ScanTimeout = timeout;
  cfg.DiscoverTimeout = timeout;
  cfg.DiscoverMaxIPs = 256;
  cfg.ScanMaxTotal = 512;
  cfg.AllowPrivate = true;
  return cfg;
}

// Runs a batch scan of `targets` watched by `observer` and returns its rows,
// or records a test failure and returns none.
inline std::vector<Result> ScanRows(const Scanner& scanner, const std::string& targets,
                                    const ScanObserver& observer = {}) {
  BatchOptions options;
  options.Observer = observer;
  platform::ErrorOr<BatchScan> scan = scanner.ScanBatch(targets, options);
  EXPECT_TRUE(scan.ok()) << scan.error().message();
  return scan.ok() ? std::move(scan->Rows) : std::vector<Result>{};
}

}  // namespace virelle::scanner
