#include "cli/exclude_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/run.h"
#include "platform/base/io.h"
#include "support/scratch_dir.h"

namespace virelle::cli {
namespace {

class ExcludeFileTest : public virelle::testing::ScratchDirTest {};

platform::IPAddr ip(const std::string& text) { return platform::ParseIP(text).value_or(platform::IPAddr{}); }

// The target file's rules hold: a byte-order mark, CR LF, blanks, comments
// and white space around entries.
TEST_F(ExcludeFileTest, ReadsAddressesAndBlocksByTheTargetFileRules) {
  const std::string path =
      write("\xEF\xBB\xBF# owners who asked\r\n 192.0.2.7 \r\n\n198.51.100.0/24\n\t# v6\n2001:db8::/32");
  auto set = readExcludeFile(path);
  ASSERT_TRUE(set.ok()) << set.error().message();
  for (const char* in : {"192.0.2.7", "198.51.100.200", "2001:db8::1"}) EXPECT_TRUE((*set)->Contains(ip(in))) << in;
  for (const char* out : {"192.0.2.8", "198.51.101.0", "2001:db9::"}) EXPECT_FALSE((*set)->Contains(ip(out))) << out;
}

TEST_F(ExcludeFileTest, MalformedLineNamesTheFileAndTheLine) {
  struct Case {
    std::string content;
    std::string want;  // after "line "
  };
  const std::vector<Case> cases = {
      {"192.0.2.7\n# fine\nexample.test\n", "3 of %s: invalid address or CIDR block: example.test"},
      {"\n\n192.0.2.0/33\r\n192.0.2.1\n", "3 of %s: invalid address or CIDR block: 192.0.2.0/33"},
      {"192.0.2.0/8 # no comments after an entry", "1 of %s: invalid address or CIDR block: 192.0.2.0/8 # no "
                                                   "comments after an entry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    const std::string path = write(c.content);
    auto set = readExcludeFile(path);
    ASSERT_FALSE(set.ok());
    const std::string want = "line " + c.want.substr(0, c.want.find("%s")) + path + c.want.substr(c.want.find("%s") + 2);
    EXPECT_EQ(set.error().message(), want);
  }
}

// The run stops with status 1 before any probe; the target is a loopback
// address the guard refuses anyway.
TEST_F(ExcludeFileTest, RunStopsOnABadListBeforeAnyProbe) {
  const std::string path = write("192.0.2.7\nnot an address\n");
  platform::StringReader in("");
  platform::StringWriter out, err;
  EXPECT_EQ(run({"-exclude", path, "127.0.0.1"}, in, out, err), 1);
  EXPECT_EQ(err.str(), "error: reading --exclude: line 2 of " + path +
                           ": invalid address or CIDR block: not an address\n");
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace virelle::cli
