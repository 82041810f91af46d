// Streams that misbehave, for the writers' error paths.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/io.h"

namespace virelle::output::test_streams {

// Refuses every write after the first `accept` ones, with `err`, and keeps
// what it took and the size of every write offered.
class FailingWriter : public platform::Writer {
 public:
  explicit FailingWriter(size_t accept = 0) : accept_(accept) {}
  platform::WriteResult Write(std::string_view data) override {
    offered.push_back(data.size());
    if (offered.size() > accept_) return {0, err};
    taken.append(data);
    return {data.size(), platform::Error()};
  }

  const platform::Error err = platform::Error::New("device on fire");
  std::string taken;
  std::vector<size_t> offered;

 private:
  size_t accept_;
};

// Takes only half of each write and reports no error.
class HalfWriter : public platform::Writer {
 public:
  platform::WriteResult Write(std::string_view data) override {
    ++calls;
    taken.append(data.substr(0, data.size() / 2));
    return {data.size() / 2, platform::Error()};
  }

  std::string taken;
  int calls = 0;
};

}  // namespace virelle::output::test_streams
