// Test labels: posix
#include "platform/library/location.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/location_db.h"
#include "support/scratch_dir.h"

namespace virelle::platform {
namespace {

// Tests that a location database written to a scratch directory can be opened and queried by
// address and by AS number, and that damaged or absent files are refused with a precise message.
// SetUp writes a fresh copy of the standard test networks before a test body runs, and path_
// carries its name there. The bodies open it with LocationDb::Open, check the result before
// dereferencing it, and then query the shared const object. The damage test instead reads the good
// file back and derives broken copies from it.
class LocationDbTest : public testing::ScratchDirTest {
 protected:
  void SetUp() override {
    testing::ScratchDirTest::SetUp();
    // GTEST_SKIP returns from SetUp, and gtest then leaves the test body out, so no body has to
    // handle a build without database support.
    if (!LocationAvailable()) GTEST_SKIP() << "this build reads no location database";
    path_ = dir_ + "/location.db";
    ASSERT_TRUE(testing::WriteLocationDb(path_, testing::StandardTestLocations()));
  }

  // Binary mode keeps the bytes exact. A file that cannot be opened gives an empty string, which
  // the size check in the damage test catches.
  std::string bytes() {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string path_;
};

// Only for literals that parse, because the result is unwrapped unchecked.
IPAddr ip(const char* text) { return ParseIP(text).value(); }

std::string prefixText(const IPPrefix& p) { return FormatIP(p.network) + "/" + std::to_string(p.bits); }

TEST_F(LocationDbTest, LooksUpNetworkAsCountryAndAnycast) {
  ErrorOr<std::shared_ptr<const LocationDb>> db = LocationDb::Open(path_);
  ASSERT_TRUE(db.ok()) << db.error().message();
  struct Case {
    const char* address;
    Placement want;
  } cases[] = {
      {"198.18.0.7", {"198.18.0.0/25", 64500, "Example Hosting", "DE", false}},
      {"198.18.0.200", {"198.18.0.128/25", 64501, "Example CDN", "US", true}},
      {"127.0.0.1", {"127.0.0.0/16", 64500, "Example Hosting", "DE", false}},
      {"198.19.1.3", {"198.19.1.0/30", 64502, "Example Transit", "NL", false}},
      {"2001:db8::1", {"2001:db8::/32", 64500, "Example Hosting", "DE", false}},
      {"::ffff:198.18.0.7", {"198.18.0.0/25", 64500, "Example Hosting", "DE", false}},
      {"198.19.1.4", {}},  // just past a network
      {"203.0.113.1", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ((*db)->Lookup(ip(c.address)), c.want);
  }
  EXPECT_EQ((*db)->AsName(64502), "Example Transit");
  EXPECT_EQ((*db)->AsName(65000), "");
}

TEST_F(LocationDbTest, ListsTheNetworksOfAnAsInDatabaseOrder) {
  ErrorOr<std::shared_ptr<const LocationDb>> db = LocationDb::Open(path_);
  ASSERT_TRUE(db.ok()) << db.error().message();
  std::vector<std::string> got;
  for (const IPPrefix& p : (*db)->Networks(64500)) got.push_back(prefixText(p));
  EXPECT_EQ(got, (std::vector<std::string>{"127.0.0.0/16", "198.18.0.0/25", "2001:db8::/32"}));
  got.clear();
  for (const IPPrefix& p : (*db)->Networks(64503)) got.push_back(prefixText(p));
  EXPECT_EQ(got, (std::vector<std::string>{"2001:db8:2::/48"}));
  EXPECT_TRUE((*db)->Networks(65000).empty());
}

TEST_F(LocationDbTest, ConcurrentLookupsAgree) {
  ErrorOr<std::shared_ptr<const LocationDb>> db = LocationDb::Open(path_);
  ASSERT_TRUE(db.ok()) << db.error().message();
  std::vector<std::thread> threads;
  // One counter per thread, so the threads write to separate elements and need no lock; the
  // counters are read only after the joins.
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if ((*db)->Lookup(ip("198.18.0.200")).Asn != 64501) ++wrong[t];
        if ((*db)->Networks(64502).size() != 3) ++wrong[t];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

// A file that is not a whole database fails to open with a reason, never a
// crash, and libloc writes nothing to standard error on the way.
TEST_F(LocationDbTest, RefusesMissingEmptyTruncatedAndCorruptFiles) {
  const std::string whole = bytes();
  // The cuts and the scrambling below work at offset 4096, so a shorter file would not be damaged
  // as intended.
  ASSERT_GT(whole.size(), 4096u);
  std::string flipped = whole;
  // Bytes 0 to 7 stay intact, the same eight that the "magic only" case keeps.
  for (size_t i = 8; i < 200; ++i) flipped[i] = static_cast<char>(flipped[i] ^ 0x5A);
  std::string scrambled = whole;
  // The fixed seed gives the same damage on each run.
  std::mt19937 random(7);
  for (size_t i = 4096; i < scrambled.size(); ++i) scrambled[i] = static_cast<char>(random());
  struct Case {
    const char* name;
    std::string content;
    const char* reason;  // the end of the message
  } cases[] = {
      {"empty", "", ": the file is empty"},
      {"magic only", whole.substr(0, 8), ": damaged location database (its networks cannot be read)"},
      {"cut in the header", whole.substr(0, 100), ": not a location database, or a damaged one"},
      {"cut after the header", whole.substr(0, 4096), ": not a location database, or a damaged one"},
      {"cut before the end", whole.substr(0, whole.size() - 1), ": not a location database, or a damaged one"},
      {"not a database", "198.18.0.0/25 AS64500\n", ": not a location database, or a damaged one"},
      {"header scrambled", flipped, ""},
      {"sections scrambled", scrambled, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ + "/damaged.db";
    // The temporary stream is destroyed at the end of this statement, so the content is flushed
    // and closed before Open reads it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
    ::testing::internal::CaptureStderr();
    ErrorOr<std::shared_ptr<const LocationDb>> db = LocationDb::Open(path);
    // A damaged file that still opens must at least answer without crashing.
    if (db.ok()) {
      (void)(*db)->Lookup(ip("198.18.0.7"));
      (void)(*db)->Networks(64500);
    }
    // Fetching the text also ends the capture, so it must come before the assertion below that can
    // return early.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // An empty reason leaves the outcome open: the scrambled files may open or be refused.
    if (*c.reason != '\0') {
      ASSERT_FALSE(db.ok());
      EXPECT_EQ(db.error().message(), path + c.reason);
    }
  }
  ErrorOr<std::shared_ptr<const LocationDb>> missing = LocationDb::Open(dir_ + "/none.db");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), dir_ + "/none.db: no such file or directory");
  EXPECT_TRUE(missing.error().Is(ErrLocationDbMissing()));
  // A directory exists but is no database, so its error must differ from the one for a missing
  // file.
  ErrorOr<std::shared_ptr<const LocationDb>> directory = LocationDb::Open(dir_);
  ASSERT_FALSE(directory.ok());
  EXPECT_FALSE(directory.error().Is(ErrLocationDbMissing()));
}

}  // namespace
}  // namespace virelle::platform
