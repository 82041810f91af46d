// Errors as values: every fallible operation returns an Error (none on
// success) or an ErrorOr<T>. An error may wrap other errors; its message embeds
// theirs and Is() still finds them, so a sentinel keeps its identity however
// deeply it is wrapped.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/format_string.h"

namespace virelle::platform {

// An Error is the outcome of an operation that can fail; a default Error means
// success. Copies share state, so identity survives copying and wrapping.
class [[nodiscard]] Error {
 public:
  Error() = default;

  // Returns a new error, distinct from every other, with this message.
  static Error New(std::string message);
  // Returns a new error with this message that wraps each of `wrapped`.
  static Error Wrapping(std::string message, std::vector<Error> wrapped);

  bool ok() const { return state_ == nullptr; }
  explicit operator bool() const { return state_ != nullptr; }
  // The message; empty for success.
  const std::string& message() const;
  // True iff this error, or any error it wraps (transitively), is `target`.
  // A success target is never found.
  bool Is(const Error& target) const;

 private:
  struct State {
    std::string message;
    std::vector<Error> wrapped;
  };
  std::shared_ptr<const State> state_;
};

// One argument of Format/Errorf, as the verbs see it.
class FormatArg {
 public:
  FormatArg(std::string_view s) : value_(std::string(s)) {}
  FormatArg(const std::string& s) : value_(s) {}
  FormatArg(const char* s) : value_(std::string(s)) {}
  FormatArg(int v) : value_(static_cast<int64_t>(v)) {}
  FormatArg(long v) : value_(static_cast<int64_t>(v)) {}
  FormatArg(long long v) : value_(static_cast<int64_t>(v)) {}
  FormatArg(unsigned v) : value_(static_cast<int64_t>(v)) {}
  FormatArg(unsigned long v) : value_(static_cast<int64_t>(v)) {}
  // uint64_t is unsigned long on Linux and unsigned long long on Windows.
  FormatArg(unsigned long long v) : value_(static_cast<int64_t>(v)) {}
  FormatArg(bool v) : value_(v) {}
  FormatArg(const Error& e) : value_(e) {}

  const std::variant<std::string, int64_t, bool, Error>& value() const { return value_; }

 private:
  std::variant<std::string, int64_t, bool, Error> value_;
};

// Builds an error from a format with the verbs of Format (platform/base/
// format.h), checked against the arguments when the program is built: the
// message is the formatted text, and every Error passed for a %w verb is
// wrapped, so Is() finds each of them.
Error ErrorfArgs(std::string_view format, const std::vector<FormatArg>& args);

template <class... Args>
Error Errorf(FormatString<std::type_identity_t<Args>...> format, const Args&... args) {
  return ErrorfArgs(format.text(), std::vector<FormatArg>{FormatArg(args)...});
}

// Ends the process with a message naming the error, for a value read from an
// ErrorOr that holds none: a caller's mistake that must not read garbage.
[[noreturn]] void DieOnMissingValue(const Error& error);

// A value of type T or an Error. Reading the value of an error is checked in
// every build: it ends the process with the error's text instead of reading
// an empty slot.
template <class T>
class [[nodiscard]] ErrorOr {
 public:
  ErrorOr(T value) : value_(std::move(value)) {}
  // An error result. A success Error here is a caller's mistake; it becomes
  // an error, so that ok() never claims a value that is not there.
  ErrorOr(Error error) : error_(error.ok() ? Error::New("result without a value") : std::move(error)) {}

  bool ok() const { return error_.ok(); }
  const Error& error() const { return error_; }
  T& value() & { return checked(); }
  const T& value() const& { return checked(); }
  T&& value() && { return std::move(checked()); }
  T* operator->() { return &checked(); }
  const T* operator->() const { return &checked(); }
  T& operator*() { return checked(); }
  const T& operator*() const { return checked(); }

 private:
  T& checked() {
    if (!value_) DieOnMissingValue(error_);
    return *value_;
  }
  const T& checked() const {
    if (!value_) DieOnMissingValue(error_);
    return *value_;
  }

  std::optional<T> value_;
  Error error_;
};

}  // namespace virelle::platform
