// Guards for tests that touch the network: they run only inside the isolated
// test namespace that scripts/in-netns.sh makes.
#pragma once

#include <gtest/gtest.h>

namespace virelle::testing {

// True iff this process runs in a network namespace whose only interface is
// lo (and the runner marked it with VIRELLE_TEST_NETNS).
bool InIsolatedNetns();

}  // namespace virelle::testing

// Skips the current test with a clear reason outside the test namespace.
#define VIRELLE_REQUIRE_NETNS()                                                      \
  do {                                                                               \
    if (!::virelle::testing::InIsolatedNetns())                                      \
      GTEST_SKIP() << "needs the isolated test namespace (run scripts/test.sh)";     \
  } while (0)
