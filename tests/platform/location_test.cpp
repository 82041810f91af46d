// Test labels: posix
#include "platform/library/location.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/location_db.h"
#include "support/scratch_dir.h"

namespace virelle::platform {

// gtest finds this by argument-dependent lookup; without it a failed
// comparison prints the record's bytes.
void PrintTo(const Placement& p, std::ostream* os) {
  *os << "{\"" << p.Network << "\", " << p.Asn << ", \"" << p.AsName << "\", \"" << p.Country << "\", "
      << (p.Anycast ? "anycast" : "not anycast") << "}";
}

namespace {

class LocationDbTest : public testing::ScratchDirTest {
 protected:
  void SetUp() override {
    testing::ScratchDirTest::SetUp();
    if (!LocationAvailable()) GTEST_SKIP() << "this build reads no location database";
    path_ = dir_ + "/location.db";
    ASSERT_TRUE(testing::WriteLocationDb(path_, testing::StandardTestLocations()));
  }

  std::string bytes() {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string path_;
};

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

// An address inside a network but outside the more specific networks it
// holds belongs to the innermost network around it, however deep the
// nesting and whichever branch the address shares with those inside.
TEST_F(LocationDbTest, PlacesAddressesAroundMoreSpecificNetworks) {
  const std::string nested = dir_ + "/nested.db";
  ASSERT_TRUE(testing::WriteLocationDb(nested, {.ases = {},
                                                .networks = {
                                                    {"10.0.0.0/8", 64510, "FR"},
                                                    {"10.1.0.0/16", 64511, "IT"},
                                                    {"10.1.1.0/24", 64512, "ES", true},
                                                    {"10.2.0.0/16", 64513, "PT"},
                                                    {"10.2.2.0/24", 64514, "AT"},
                                                    {"2001:db8::/32", 64515, "BE"},
                                                    {"2001:db8:5::/48", 64516, "LU"},
                                                }}));
  ErrorOr<std::shared_ptr<const LocationDb>> db = LocationDb::Open(nested);
  ASSERT_TRUE(db.ok()) << db.error().message();
  struct Case {
    const char* address;
    Placement want;
  } cases[] = {
      {"10.1.1.1", {"10.1.1.0/24", 64512, "", "ES", true}},
      {"10.1.0.1", {"10.1.0.0/16", 64511, "", "IT", false}},
      {"10.1.3.1", {"10.1.0.0/16", 64511, "", "IT", false}},
      {"10.2.3.4", {"10.2.0.0/16", 64513, "", "PT", false}},
      {"10.3.0.1", {"10.0.0.0/8", 64510, "", "FR", false}},
      {"10.0.0.1", {"10.0.0.0/8", 64510, "", "FR", false}},
      {"10.255.0.1", {"10.0.0.0/8", 64510, "", "FR", false}},
      {"::ffff:10.2.2.2", {"10.2.2.0/24", 64514, "", "AT", false}},
      {"2001:db8:4::1", {"2001:db8::/32", 64515, "", "BE", false}},
      {"2001:db8:5::1", {"2001:db8:5::/48", 64516, "", "LU", false}},
      {"9.255.255.255", {}},
      {"11.0.0.0", {}},
      {"2001:db9::1", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ((*db)->Lookup(ip(c.address)), c.want);
  }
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
  ASSERT_GT(whole.size(), 4096u);
  std::string flipped = whole;
  for (size_t i = 8; i < 200; ++i) flipped[i] = static_cast<char>(flipped[i] ^ 0x5A);
  std::string scrambled = whole;
  std::mt19937 random(7);
  for (size_t i = 4096; i < scrambled.size(); ++i) scrambled[i] = static_cast<char>(random());
  // A file of only the magic bytes: libloc 0.9.16 opens it and cannot read
  // its networks, 0.9.18 refuses it at open; either stops the run clearly.
  const std::vector<std::string> magicOnly = {": damaged location database (its networks cannot be read)",
                                              ": not a location database, or a damaged one"};
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> reasons;  // the end of the message, one of these; none when it may open
  } cases[] = {
      {"empty", "", {": the file is empty"}},
      {"magic only", whole.substr(0, 8), magicOnly},
      {"cut in the header", whole.substr(0, 100), {": not a location database, or a damaged one"}},
      {"cut after the header", whole.substr(0, 4096), {": not a location database, or a damaged one"}},
      {"cut before the end", whole.substr(0, whole.size() - 1), {": not a location database, or a damaged one"}},
      {"not a database", "198.18.0.0/25 AS64500\n", {": not a location database, or a damaged one"}},
      {"header scrambled", flipped, {}},
      {"sections scrambled", scrambled, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ + "/damaged.db";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
    ::testing::internal::CaptureStderr();
    ErrorOr<std::shared_ptr<const LocationDb>> db = LocationDb::Open(path);
    // A damaged file that still opens must at least answer without crashing.
    if (db.ok()) {
      (void)(*db)->Lookup(ip("198.18.0.7"));
      (void)(*db)->Lookup(ip("2001:db8::1"));
      (void)(*db)->Networks(64500);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    if (!c.reasons.empty()) {
      ASSERT_FALSE(db.ok());
      std::vector<std::string> messages;
      for (const std::string& reason : c.reasons) messages.push_back(path + reason);
      EXPECT_THAT(messages, ::testing::Contains(db.error().message()));
    }
  }
  ErrorOr<std::shared_ptr<const LocationDb>> missing = LocationDb::Open(dir_ + "/none.db");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), dir_ + "/none.db: no such file or directory");
  EXPECT_TRUE(missing.error().Is(ErrLocationDbMissing()));
  ErrorOr<std::shared_ptr<const LocationDb>> directory = LocationDb::Open(dir_);
  ASSERT_FALSE(directory.ok());
  EXPECT_FALSE(directory.error().Is(ErrLocationDbMissing()));
}

}  // namespace
}  // namespace virelle::platform
