// The format of Format and Errorf as a type that checks itself when the
// program is built: each verb against the type of its argument, and the
// number of verbs against the number of arguments. A format that does not
// fit its arguments is a compile error naming the fault, where it would
// otherwise print "%!d(MISSING)" or the wrong text at run time.
#pragma once

#include <concepts>
#include <cstddef>
#include <string_view>
#include <type_traits>

namespace virelle::platform {

class Error;

namespace format_internal {

// What an argument is to the verbs.
enum class ArgKind { kText, kInteger, kBool, kError, kUnknown };

template <class T>
consteval ArgKind argKind() {
  using Value = std::decay_t<T>;
  if constexpr (std::is_same_v<Value, bool>) {
    return ArgKind::kBool;
  } else if constexpr (std::is_integral_v<Value> || std::is_enum_v<Value>) {
    return ArgKind::kInteger;
  } else if constexpr (std::is_same_v<Value, Error>) {
    return ArgKind::kError;
  } else if constexpr (std::is_convertible_v<const Value&, std::string_view>) {
    return ArgKind::kText;
  } else {
    return ArgKind::kUnknown;
  }
}

// What is wrong with a format for its arguments.
enum class FormatFault {
  kNone,
  kMoreVerbsThanArguments,
  kMoreArgumentsThanVerbs,
  kEndsInsideAVerb,
  kUnknownVerb,
  kWidthOnAVerbOtherThanX,
  kArgumentOfSOrQIsNotText,  // nor an error, whose message they print
  kArgumentOfDOrXIsNotAnInteger,
  kArgumentOfWIsNotAnError,
  kArgumentHasNoPrintedForm,
};

// Checks `format` against arguments of `kinds` (one element more than there
// are arguments, so that none is an empty array). The verbs are those
// FormatArgs documents.
constexpr FormatFault formatFault(std::string_view format, const ArgKind* kinds, size_t argCount) {
  for (size_t i = 0; i < argCount; ++i) {
    if (kinds[i] == ArgKind::kUnknown) return FormatFault::kArgumentHasNoPrintedForm;
  }
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    if (++i == format.size()) return FormatFault::kEndsInsideAVerb;
    if (format[i] == '%') continue;
    bool width = false;
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      width = true;
      ++i;
    }
    if (i == format.size()) return FormatFault::kEndsInsideAVerb;
    char verb = format[i];
    if (next == argCount) return FormatFault::kMoreVerbsThanArguments;
    ArgKind kind = kinds[next++];
    if (width && verb != 'x') return FormatFault::kWidthOnAVerbOtherThanX;
    switch (verb) {
      case 's':
      case 'q':
        if (kind != ArgKind::kText && kind != ArgKind::kError) return FormatFault::kArgumentOfSOrQIsNotText;
        break;
      case 'd':
      case 'x':
        if (kind != ArgKind::kInteger) return FormatFault::kArgumentOfDOrXIsNotAnInteger;
        break;
      case 'w':
        if (kind != ArgKind::kError) return FormatFault::kArgumentOfWIsNotAnError;
        break;
      case 'v':
        break;
      default:
        return FormatFault::kUnknownVerb;
    }
  }
  return next == argCount ? FormatFault::kNone : FormatFault::kMoreArgumentsThanVerbs;
}

// The fault of `format` for arguments of the types Args.
template <class... Args>
constexpr FormatFault formatFaultFor(std::string_view format) {
  constexpr ArgKind kinds[] = {argKind<Args>()..., ArgKind::kUnknown};
  return formatFault(format, kinds, sizeof...(Args));
}

// Never defined: a format with a fault calls one of these while the program
// is compiled, where it cannot run, so the compiler names it in its error.
void formatHasMoreVerbsThanArguments();
void formatHasMoreArgumentsThanVerbs();
void formatEndsInsideAVerb();
void formatHasAnUnknownVerb();
void formatHasAWidthOnAVerbOtherThanX();
void formatArgumentOfSOrQIsNotText();
void formatArgumentOfDOrXIsNotAnInteger();
void formatArgumentOfWIsNotAnError();
void formatArgumentHasNoPrintedForm();

consteval void reject(FormatFault fault) {
  switch (fault) {
    case FormatFault::kNone: break;
    case FormatFault::kMoreVerbsThanArguments: formatHasMoreVerbsThanArguments(); break;
    case FormatFault::kMoreArgumentsThanVerbs: formatHasMoreArgumentsThanVerbs(); break;
    case FormatFault::kEndsInsideAVerb: formatEndsInsideAVerb(); break;
    case FormatFault::kUnknownVerb: formatHasAnUnknownVerb(); break;
    case FormatFault::kWidthOnAVerbOtherThanX: formatHasAWidthOnAVerbOtherThanX(); break;
    case FormatFault::kArgumentOfSOrQIsNotText: formatArgumentOfSOrQIsNotText(); break;
    case FormatFault::kArgumentOfDOrXIsNotAnInteger: formatArgumentOfDOrXIsNotAnInteger(); break;
    case FormatFault::kArgumentOfWIsNotAnError: formatArgumentOfWIsNotAnError(); break;
    case FormatFault::kArgumentHasNoPrintedForm: formatArgumentHasNoPrintedForm(); break;
  }
}

}  // namespace format_internal

// A format for arguments of the types Args, checked when it is constructed,
// which happens while the program is compiled: from a string literal or a
// constexpr std::string_view. Functions take it as
// FormatString<std::type_identity_t<Args>...> so that Args come from the
// arguments alone.
template <class... Args>
class FormatString {
 public:
  template <class Text>
    requires std::convertible_to<const Text&, std::string_view>
  consteval FormatString(const Text& text) : text_(text) {
    format_internal::reject(format_internal::formatFaultFor<Args...>(text_));
  }

  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

}  // namespace virelle::platform
