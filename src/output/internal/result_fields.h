// The fields of a Result as the JSON and CSV writers print them: one row per
// member, in member order, with its key and whether it has a CSV column. A
// new Result member is printed by adding its row here; the checks below stop
// the build while the table and the record disagree.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "scanner/scanner.h"

namespace virelle::output::internal {

// Where a field's value is read from. The alternative decides how it is
// printed: text, integer, boolean or a list of names that may be absent.
using ResultMember =
    std::variant<std::string scanner::Result::*, int64_t scanner::Result::*, bool scanner::Result::*,
                 std::optional<std::vector<std::string>> scanner::Result::*>;

// One printed field.
struct ResultField {
  std::string_view key;  // the JSON key, and the CSV header of its column
  ResultMember member;
  bool csv;              // the field has a CSV column
};

// Every member of Result, in member order, which is the order of the JSON
// members and of the CSV columns.
inline constexpr std::array<ResultField, 21> kResultFields{{
    {"target", &scanner::Result::Target, true},
    {"host", &scanner::Result::Host, true},
    {"ip", &scanner::Result::IP, true},
    {"port", &scanner::Result::Port, true},
    {"feasible", &scanner::Result::Feasible, true},
    {"privateTarget", &scanner::Result::PrivateTarget, false},
    {"directIP", &scanner::Result::DirectIP, true},
    {"tls13", &scanner::Result::TLS13, false},
    {"tlsVersion", &scanner::Result::TLSVersion, true},
    {"h2", &scanner::Result::H2, false},
    {"alpn", &scanner::Result::ALPN, true},
    {"x25519", &scanner::Result::X25519, false},
    {"curveID", &scanner::Result::CurveID, true},
    {"certValid", &scanner::Result::CertValid, true},
    {"certChainValid", &scanner::Result::CertChainValid, true},
    {"certSubject", &scanner::Result::CertSubject, true},
    {"certIssuer", &scanner::Result::CertIssuer, true},
    {"notAfter", &scanner::Result::NotAfter, true},
    {"serverNames", &scanner::Result::ServerNames, true},
    {"latencyMs", &scanner::Result::LatencyMs, true},
    {"reason", &scanner::Result::Reason, true},
}};

// Members outside the table, after the printed ones: the inspection and the
// location, objects that each writer prints after the table's fields when
// present, and
// the full-precision handshake time, which only ranks rows (LatencyMs is its
// printed form).
inline constexpr std::tuple kUnprintedMembers{&scanner::Result::Inspected, &scanner::Result::Located,
                                              &scanner::Result::Latency};

// The value of field `I` of `r`, with its own type, chosen at compile time so
// the writers pay nothing for the table.
template <size_t I>
const auto& fieldValue(const scanner::Result& r) {
  constexpr ResultMember member = kResultFields[I].member;
  return r.*std::get<member.index()>(member);
}

namespace detail {

// Converts to anything; counts the members of an aggregate by brace
// initialisation.
struct AnyValue {
  template <class T>
  operator T() const;
};

template <class T, size_t... I>
constexpr bool initializableFrom(std::index_sequence<I...>) {
  return requires { T{(void(I), AnyValue{})...}; };
}

template <class T, size_t N = 0>
constexpr size_t memberCount() {
  if constexpr (initializableFrom<T>(std::make_index_sequence<N + 1>{})) {
    return memberCount<T, N + 1>();
  } else {
    return N;
  }
}

constexpr bool keysDistinctAndPlain() {
  for (size_t i = 0; i < kResultFields.size(); ++i) {
    std::string_view key = kResultFields[i].key;
    if (key.empty()) return false;
    // Keys and headers are written without escaping or quoting.
    for (char c : key) {
      bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      if (!alnum) return false;
    }
    for (size_t j = 0; j < i; ++j) {
      if (kResultFields[j].key == key) return false;
    }
  }
  return true;
}

}  // namespace detail

static_assert(detail::memberCount<scanner::Result>() ==
                  kResultFields.size() + std::tuple_size_v<decltype(kUnprintedMembers)>,
              "every Result member needs a row in kResultFields or a place in kUnprintedMembers");
static_assert(detail::keysDistinctAndPlain(),
              "field keys must be distinct letters and digits, printed as they are");

}  // namespace virelle::output::internal
