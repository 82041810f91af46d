#include "platform/base/error.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>


namespace virelle::platform {

Error Error::New(std::string message) { return Wrapping(std::move(message), {}); }

Error Error::Wrapping(std::string message, std::vector<Error> wrapped) {
  Error e;
  e.state_ = std::make_shared<const State>(State{std::move(message), std::move(wrapped)});
  return e;
}

const std::string& Error::message() const {
  static const std::string kEmpty;
  return state_ ? state_->message : kEmpty;
}

bool Error::Is(const Error& target) const {
  if (!state_ || !target.state_) return false;
  if (state_ == target.state_) return true;
  for (const Error& inner : state_->wrapped) {
    if (inner.Is(target)) return true;
  }
  return false;
}

void DieOnMissingValue(const Error& error) {
  std::fprintf(stderr, "fatal: value read from an error result: %s\n", error.message().c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace virelle::platform
