#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "faulty_writers.h"
#include "output/output.h"
#include "platform/base/io.h"
#include "sample_results.h"

namespace virelle::output {
namespace {

struct WriterCase {
  const char* name;
  std::function<platform::Error(platform::Writer&, const std::vector<scanner::Result>&)> write;
};

const std::vector<WriterCase> kWriters = {
    {"table", [](auto& out, const auto& rs) { return WriteTable(out, rs); }},
    {"json", [](auto& out, const auto& rs) { return WriteJSON(out, rs, false); }},
    {"json indented", [](auto& out, const auto& rs) { return WriteJSON(out, rs, true); }},
    {"csv", [](auto& out, const auto& rs) { return WriteCSV(out, rs); }},
};

TEST(WriterErrorsTest, RefusedWriteIsReturned) {
  for (const WriterCase& w : kWriters) {
    SCOPED_TRACE(w.name);
    test_streams::FailingWriter out;
    EXPECT_TRUE(w.write(out, samples::Standard()).Is(out.err));
    EXPECT_EQ(out.offered.size(), 1u);  // everything waits for one final write
    EXPECT_EQ(out.taken, "");
  }
}

TEST(WriterErrorsTest, PartialWriteIsShortWrite) {
  for (const WriterCase& w : kWriters) {
    SCOPED_TRACE(w.name);
    test_streams::HalfWriter out;
    EXPECT_TRUE(w.write(out, samples::Standard()).Is(platform::ErrShortWrite()));
    EXPECT_EQ(out.calls, 1);
  }
}

}  // namespace
}  // namespace virelle::output
