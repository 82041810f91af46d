// The notices after a batch scan that its limits cut: exact lines for each
// shape of cut, and nothing when nothing was cut.
#include "cli/internal/notices.h"

#include <gtest/gtest.h>

namespace virelle::cli {
namespace {

TEST(LimitNotices, Table) {
  struct Case {
    const char* name;
    scanner::ScanCuts cuts;
    int64_t maxAddrs;
    int64_t maxTotal;
    std::string want;
  };
  const Case cases[] = {
      {"nothing cut", {}, 256, 512, ""},
      {"one range cut by -max-addrs", {.RangesCut = 1, .FirstRangeCut = "198.18.0.0/23", .FirstRangeSize = "512"},
       256, 512,
       "notice: -max-addrs 256 took 256 of the 512 addresses of 198.18.0.0/23 (use -max-addrs 0 for all)\n"},
      {"several ranges cut by -max-addrs",
       {.RangesCut = 3, .FirstRangeCut = "2001:db8::/19", .FirstRangeSize = "2^109"}, 10, 512,
       "notice: -max-addrs 10 took 10 addresses from each of 3 ranges, the first is 2001:db8::/19 with 2^109 "
       "(use -max-addrs 0 for all)\n"},
      {"one target left out by -max-total", {.TargetsNotProbed = 1, .FirstNotProbed = "good.test"}, 256, 512,
       "notice: -max-total 512 reached: 1 target was not probed: good.test "
       "(use a larger -max-total to probe them)\n"},
      {"several targets left out by -max-total", {.TargetsNotProbed = 4, .FirstNotProbed = "good.test"}, 256,
       512,
       "notice: -max-total 512 reached: 4 targets were not probed, the first is good.test "
       "(use a larger -max-total to probe them)\n"},
      {"a range cut part-way by -max-total",
       {.RangeCutByTotal = "198.18.0.0/24", .RangeTaken = 100, .RangeAvailable = "256"}, 256, 101,
       "notice: -max-total 101 reached: only 100 of the 256 addresses of 198.18.0.0/24 were probed "
       "(use a larger -max-total to probe them)\n"},
      {"both limits, everything at once",
       {.RangesCut = 1, .FirstRangeCut = "198.18.0.0/23", .FirstRangeSize = "512",
        .RangeCutByTotal = "198.18.0.0/23", .RangeTaken = 100, .RangeAvailable = "256",
        .TargetsNotProbed = 2, .FirstNotProbed = "a.test"},
       256, 100,
       "notice: -max-addrs 256 took 256 of the 512 addresses of 198.18.0.0/23 (use -max-addrs 0 for all)\n"
       "notice: -max-total 100 reached: only 100 of the 256 addresses of 198.18.0.0/23 were probed, and "
       "2 targets were not probed, the first is a.test (use a larger -max-total to probe them)\n"},
      {"range addresses skipped by -exclude, after the limits",
       {.RangeCutByTotal = "198.18.0.0/24", .RangeTaken = 100, .RangeAvailable = "256", .AddressesExcluded = 12},
       256, 101,
       "notice: -max-total 101 reached: only 100 of the 256 addresses of 198.18.0.0/24 were probed "
       "(use a larger -max-total to probe them)\n"
       "notice: -exclude skipped 12 addresses of the ranges\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(limitNotices(c.cuts, c.maxAddrs, c.maxTotal), c.want);
  }
}

}  // namespace
}  // namespace virelle::cli
