// The verbs of Format and Errorf, applied at run time.
#include "platform/base/format.h"

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/text.h"

namespace virelle::platform {

namespace {

// Gives the argument's unescaped text. The last line takes whatever is not text, integer or bool
// for an Error, and std::get throws otherwise, so a further alternative needs its own branch above
// it.
std::string plainText(const FormatArg& arg) {
  const auto& v = arg.value();
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (const auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  return std::get<Error>(v).message();
}

std::string hex(const FormatArg& arg, int width) {
  const auto* i = std::get_if<int64_t>(&arg.value());
  // A value that is no integer prints its text inside a marker, so "abc" gives %!x(abc), and the
  // width is ignored.
  if (!i) return "%!x(" + plainText(arg) + ")";
  // Negating in unsigned arithmetic keeps the lowest int64_t defined: its magnitude, 2^63, does
  // not fit the signed type.
  uint64_t magnitude = *i < 0 ? 0 - static_cast<uint64_t>(*i) : static_cast<uint64_t>(*i);
  std::string digits;
  do {
    digits.insert(digits.begin(), "0123456789abcdef"[magnitude & 0xF]);
    magnitude >>= 4;
  } while (magnitude != 0);
  // The width counts digits and not the sign, so -10 under %04x gives -000a.
  if (digits.size() < static_cast<size_t>(width)) digits.insert(0, width - digits.size(), '0');
  return (*i < 0 ? "-" : "") + digits;
}

std::string formatImpl(std::string_view format, const std::vector<FormatArg>& args,
                       std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(format.size() + 32);
  size_t next_arg = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // A lone % at the very end is printed as it stands.
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    ++i;
    if (format[i] == '%') {
      out += '%';
      continue;
    }
    // Optional zero-padded width, as in %04x.
    int width = 0;
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      width = width * 10 + (format[i] - '0');
      ++i;
    }
    if (i == format.size()) break;
    char verb = format[i];
    // With no argument left, %04x gives %!x(MISSING): the width is dropped.
    if (next_arg >= args.size()) {
      out += std::string("%!") + verb + "(MISSING)";
      continue;
    }
    const FormatArg& arg = args[next_arg++];
    switch (verb) {
      case 'q':
        out += Quote(plainText(arg));
        break;
      case 'x':
        out += hex(arg, width);
        break;
      case 'w':
        // Only %w records its error, in verb order, and only when the caller passed a list;
        // FormatArgs passes null and gets just the message.
        if (const auto* e = std::get_if<Error>(&arg.value()); e && wrapped) wrapped->push_back(*e);
        out += plainText(arg);
        break;
      default:  // s, d, v
        out += plainText(arg);
        break;
    }
  }
  return out;
}

}  // namespace

std::string FormatArgs(std::string_view format, const std::vector<FormatArg>& args) {
  return formatImpl(format, args, nullptr);
}

Error ErrorfArgs(std::string_view format, const std::vector<FormatArg>& args) {
  std::vector<Error> wrapped;
  std::string message = formatImpl(format, args, &wrapped);
  return Error::Wrapping(std::move(message), std::move(wrapped));
}

}  // namespace virelle::platform
