// The fields of the records the JSON and CSV writers print: one table per
// record, one row per member in member order, with its key and whether it has
// a CSV column. A new member is printed by adding its row to its record's
// table; the checks at the end stop the build while a table and its record
// disagree.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "scanner/scanner.h"

namespace virelle::output::internal {

// Where a field's value is read from in a record of type T. The alternative
// decides how it is printed. A new kind of value is one more alternative here
// and an overload for it in each writer; a member that is itself a record
// with a table (an object in JSON, its own columns in CSV) is printed through
// that table, so its writers need nothing new.
template <class T>
using Member = std::variant<std::string T::*, int64_t T::*, bool T::*, double T::*,
                            std::vector<std::string> T::*,
                            std::optional<std::vector<std::string>> T::*,
                            scanner::HttpFacts T::*, scanner::HandshakeTimes T::*,
                            std::optional<int64_t> T::*, std::optional<bool> T::*,
                            std::vector<int64_t> T::*, std::vector<scanner::H2Setting> T::*,
                            std::vector<scanner::HandshakeFailure> T::*>;

// One printed field of a record of type T.
template <class T>
struct Field {
  std::string_view key;  // the JSON key; the CSV header of its column, or the start of those of its record's
  Member<T> member;
  bool csv = true;       // the field has CSV columns
};

// The table of record T: `table` lists every printed member in member order,
// `unprinted` the members left out of it, after the printed ones. Records
// without a table are printed as values.
template <class T>
struct Fields {};

template <>
struct Fields<scanner::Result> {
  // The order of the JSON members and of the CSV columns.
  static constexpr std::array<Field<scanner::Result>, 21> table{{
      {"target", &scanner::Result::Target},
      {"host", &scanner::Result::Host},
      {"ip", &scanner::Result::IP},
      {"port", &scanner::Result::Port},
      {"feasible", &scanner::Result::Feasible},
      {"privateTarget", &scanner::Result::PrivateTarget, false},
      {"directIP", &scanner::Result::DirectIP},
      {"tls13", &scanner::Result::TLS13, false},
      {"tlsVersion", &scanner::Result::TLSVersion},
      {"h2", &scanner::Result::H2, false},
      {"alpn", &scanner::Result::ALPN},
      {"x25519", &scanner::Result::X25519, false},
      {"curveID", &scanner::Result::CurveID},
      {"certValid", &scanner::Result::CertValid},
      {"certChainValid", &scanner::Result::CertChainValid},
      {"certSubject", &scanner::Result::CertSubject},
      {"certIssuer", &scanner::Result::CertIssuer},
      {"notAfter", &scanner::Result::NotAfter},
      {"serverNames", &scanner::Result::ServerNames},
      {"latencyMs", &scanner::Result::LatencyMs},
      {"reason", &scanner::Result::Reason},
  }};
  // The inspection and the location, objects that each writer prints after
  // the table's fields when present (kInspectionKey, kLocationKey; their CSV
  // columns only in an -inspect or -locate run), and the full-precision
  // handshake time, which only ranks rows (LatencyMs is its printed form).
  static constexpr std::tuple unprinted{&scanner::Result::Inspected, &scanner::Result::Located,
                                        &scanner::Result::Latency};
};

// The JSON key of Result::Inspected.
inline constexpr std::string_view kInspectionKey = "inspection";
// The JSON key of Result::Located.
inline constexpr std::string_view kLocationKey = "location";

// Where the address a row reached sits (-locate); its CSV columns carry the
// same names.
template <>
struct Fields<scanner::Location> {
  static constexpr std::array<Field<scanner::Location>, 7> table{{
      {"address", &scanner::Location::Address},
      {"network", &scanner::Location::Network},
      {"asn", &scanner::Location::Asn},
      {"asName", &scanner::Location::AsName},
      {"country", &scanner::Location::Country},
      {"anycast", &scanner::Location::Anycast},
      {"sameAs", &scanner::Location::SameAs},
  }};
  static constexpr std::tuple<> unprinted{};
};

// The names are those scripts and panels read; the CSV columns follow the
// same order, each nested field's named after its path ("httpStatus").
template <>
struct Fields<scanner::Inspection> {
  static constexpr std::array<Field<scanner::Inspection>, 17> table{{
      {"http", &scanner::Inspection::Http},
      {"largestRecord", &scanner::Inspection::LargestRecord},
      {"serverFlightBytes", &scanner::Inspection::ServerFlightBytes},
      {"helloRetry", &scanner::Inspection::HelloRetry},
      {"browserGroup", &scanner::Inspection::BrowserGroup},
      {"handshakeMs", &scanner::Inspection::HandshakeMs},
      {"ocspStapled", &scanner::Inspection::OcspStapled},
      {"daysLeft", &scanner::Inspection::DaysLeft},
      {"notes", &scanner::Inspection::Notes},
      {"client", &scanner::Inspection::Client},
      {"certificateBytes", &scanner::Inspection::CertificateBytes},
      {"ocspResponder", &scanner::Inspection::OcspResponder},
      {"tickets", &scanner::Inspection::Tickets},
      {"h2Settings", &scanner::Inspection::H2Settings},
      {"acceptedNames", &scanner::Inspection::AcceptedNames},
      {"noSni", &scanner::Inspection::NoSni},
      {"errors", &scanner::Inspection::Errors},
  }};
  static constexpr std::tuple<> unprinted{};
};

template <>
struct Fields<scanner::HttpFacts> {
  static constexpr std::array<Field<scanner::HttpFacts>, 4> table{{
      {"status", &scanner::HttpFacts::Status},
      {"location", &scanner::HttpFacts::Location},
      {"h3", &scanner::HttpFacts::H3},
      {"error", &scanner::HttpFacts::Error},
  }};
  static constexpr std::tuple<> unprinted{};
};

// An element of the inspection's "errors": an object in JSON; in CSV the
// list is one column of "handshake=error" entries joined by ";".
template <>
struct Fields<scanner::HandshakeFailure> {
  static constexpr std::array<Field<scanner::HandshakeFailure>, 2> table{{
      {"handshake", &scanner::HandshakeFailure::Handshake},
      {"error", &scanner::HandshakeFailure::Error},
  }};
  static constexpr std::tuple<> unprinted{};
};

template <>
struct Fields<scanner::HandshakeTimes> {
  static constexpr std::array<Field<scanner::HandshakeTimes>, 3> table{{
      {"min", &scanner::HandshakeTimes::Min},
      {"median", &scanner::HandshakeTimes::Median},
      {"max", &scanner::HandshakeTimes::Max},
  }};
  static constexpr std::tuple<> unprinted{};
};

// True iff T is a record with a field table.
template <class T>
concept Record = requires { Fields<T>::table; };

// The value of field `I` of `record`, with its own type, chosen at compile
// time so the writers pay nothing for the table.
template <Record T, size_t I>
const auto& fieldValue(const T& record) {
  constexpr Member<T> member = Fields<T>::table[I].member;
  return record.*std::get<member.index()>(member);
}

// The type of field `I` of record T.
template <Record T, size_t I>
using FieldType = std::remove_cvref_t<decltype(fieldValue<T, I>(std::declval<const T&>()))>;

// Calls `visit(field, value)` for every field of `record` in table order,
// unrolled at compile time.
template <Record T, class Visit>
void forEachField(const T& record, Visit&& visit) {
  [&]<size_t... I>(std::index_sequence<I...>) {
    (visit(Fields<T>::table[I], fieldValue<T, I>(record)), ...);
  }(std::make_index_sequence<Fields<T>::table.size()>{});
}

namespace detail {

// The keys from a record down to one of its CSV columns.
struct KeyPath {
  static constexpr size_t kMaxDepth = 4;
  std::array<std::string_view, kMaxDepth> keys{};
  size_t depth = 0;

  constexpr KeyPath With(std::string_view key) const {
    KeyPath path = *this;
    path.keys[depth] = key;  // deeper nesting than kMaxDepth does not compile
    ++path.depth;
    return path;
  }
};

// Calls `sink.Column(path)` for every CSV column of record T, in order.
template <Record T, class Sink>
constexpr void visitColumns(Sink& sink, const KeyPath& path);

template <Record T, size_t I, class Sink>
constexpr void visitColumn(Sink& sink, const KeyPath& path) {
  constexpr Field<T> field = Fields<T>::table[I];
  if constexpr (field.csv) {
    if constexpr (Record<FieldType<T, I>>) {
      visitColumns<FieldType<T, I>>(sink, path.With(field.key));
    } else {
      sink.Column(path.With(field.key));
    }
  }
}

template <Record T, class Sink>
constexpr void visitColumns(Sink& sink, const KeyPath& path) {
  [&]<size_t... I>(std::index_sequence<I...>) {
    (visitColumn<T, I>(sink, path), ...);
  }(std::make_index_sequence<Fields<T>::table.size()>{});
}

// Counts the columns and the characters of their headers.
struct HeaderSize {
  size_t columns = 0;
  size_t chars = 0;

  constexpr void Column(const KeyPath& path) {
    ++columns;
    for (size_t i = 0; i < path.depth; ++i) chars += path.keys[i].size();
  }
};

// The headers one after another, each a path's keys joined with the first
// letter of each key after the first in capitals.
template <size_t Columns, size_t Chars>
struct HeaderText {
  std::array<char, Chars> text{};
  std::array<size_t, Columns + 1> starts{};
  size_t columns = 0;
  size_t chars = 0;

  constexpr void Column(const KeyPath& path) {
    starts[columns++] = chars;
    for (size_t i = 0; i < path.depth; ++i) {
      for (size_t j = 0; j < path.keys[i].size(); ++j) {
        char c = path.keys[i][j];
        if (i > 0 && j == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        text[chars++] = c;
      }
    }
    starts[columns] = chars;
  }
};

template <Record T>
struct CsvHeaders {
  static constexpr HeaderSize size = [] {
    HeaderSize s;
    visitColumns<T>(s, KeyPath{});
    return s;
  }();
  static constexpr HeaderText<size.columns, size.chars> text = [] {
    HeaderText<size.columns, size.chars> t;
    visitColumns<T>(t, KeyPath{});
    return t;
  }();
  static constexpr std::array<std::string_view, size.columns> names = [] {
    std::array<std::string_view, size.columns> views;
    for (size_t i = 0; i < size.columns; ++i) {
      views[i] = std::string_view(text.text.data() + text.starts[i], text.starts[i + 1] - text.starts[i]);
    }
    return views;
  }();
};

}  // namespace detail

// The CSV headers of record T's columns in order: the keys of its fields that
// have a column, where a field of a record type gives one column per column
// of that record, named by the key followed by the inner header with its
// first letter in capitals ("http" and "status": "httpStatus").
template <Record T>
inline constexpr const auto& kCsvHeaders = detail::CsvHeaders<T>::names;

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

constexpr bool plainKey(std::string_view key) {
  if (key.empty()) return false;
  // Keys and headers are written without escaping or quoting.
  for (char c : key) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

template <class Keys>
constexpr bool distinct(const Keys& keys) {
  for (size_t i = 0; i < std::size(keys); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (keys[j] == keys[i]) return false;
    }
  }
  return true;
}

// True iff every member of T is in its table or among its unprinted members,
// and the table's keys are distinct and plain.
template <Record T>
constexpr bool tableMatches() {
  constexpr auto& table = Fields<T>::table;
  if (memberCount<T>() != table.size() + std::tuple_size_v<decltype(Fields<T>::unprinted)>) return false;
  std::array<std::string_view, table.size()> keys;
  for (size_t i = 0; i < table.size(); ++i) {
    if (!plainKey(table[i].key)) return false;
    keys[i] = table[i].key;
  }
  return distinct(keys);
}

// True iff the CSV headers of a row, its inspection and its location are
// distinct.
constexpr bool csvHeadersDistinct() {
  constexpr auto& row = kCsvHeaders<scanner::Result>;
  constexpr auto& inspection = kCsvHeaders<scanner::Inspection>;
  constexpr auto& location = kCsvHeaders<scanner::Location>;
  std::array<std::string_view, row.size() + inspection.size() + location.size()> all;
  size_t n = 0;
  for (std::string_view h : row) all[n++] = h;
  for (std::string_view h : inspection) all[n++] = h;
  for (std::string_view h : location) all[n++] = h;
  return distinct(all);
}

}  // namespace detail

static_assert(detail::tableMatches<scanner::Result>(),
              "every Result member needs a row in Fields<Result>::table or a place in its unprinted "
              "members, under a distinct key of letters and digits");
static_assert(detail::tableMatches<scanner::Inspection>(),
              "every Inspection member needs a row in Fields<Inspection>::table, under a distinct key of "
              "letters and digits");
static_assert(detail::tableMatches<scanner::HttpFacts>(),
              "every HttpFacts member needs a row in Fields<HttpFacts>::table, under a distinct key of "
              "letters and digits");
static_assert(detail::tableMatches<scanner::HandshakeTimes>(),
              "every HandshakeTimes member needs a row in Fields<HandshakeTimes>::table, under a distinct "
              "key of letters and digits");
static_assert(detail::tableMatches<scanner::HandshakeFailure>(),
              "every HandshakeFailure member needs a row in Fields<HandshakeFailure>::table, under a "
              "distinct key of letters and digits");
static_assert(detail::tableMatches<scanner::Location>(),
              "every Location member needs a row in Fields<Location>::table, under a distinct key of letters "
              "and digits");
static_assert(detail::csvHeadersDistinct(),
              "the CSV headers of a row, its inspection and its location must be distinct");

}  // namespace virelle::output::internal
