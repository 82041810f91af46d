// The CSV writer: RFC 4180 double-quote quoting, rows ended by a line feed
// alone, written through a 4096-byte buffer.
#include <charconv>
#include <cstdio>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "output/internal/buffered_writer.h"
#include "output/internal/fields.h"
#include "output/output.h"
#include "platform/base/text.h"

namespace virelle::output {
namespace {

const char* boolStr(bool value) { return value ? "true" : "false"; }

// True iff `field` must be quoted to read back as itself: it holds a
// separator, a quote or a line break, it begins with white space (which
// readers may trim), or it is "\." (the end-of-data marker of PostgreSQL's
// COPY).
bool needsQuotes(std::string_view field) {
  if (field.empty()) return false;
  if (field == "\\.") return true;
  if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  platform::DecodedRune first = platform::DecodeRune(field, 0);
  return first.valid && platform::IsUnicodeSpace(first.rune);
}

void appendField(std::string& out, std::string_view field) {
  if (!needsQuotes(field)) {
    out.append(field);
    return;
  }
  out += '"';
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// Builds the rows of the CSV columns of the field table. Its two strings are
// reused from row to row, so a row costs no allocation once they have grown.
class RowBuilder {
 public:
  RowBuilder(bool inspectColumns, bool locationColumns)
      : inspectColumns_(inspectColumns), locationColumns_(locationColumns) {}

  const std::string& Header() {
    start();
    for (std::string_view name : internal::kCsvHeaders<scanner::Result>) column(name);
    if (inspectColumns_) {
      for (std::string_view name : kInspectionColumns) column(name);
    }
    if (locationColumns_) {
      for (std::string_view name : kLocationColumns) column(name);
    }
    return finish();
  }

  const std::string& Row(const scanner::Result& r) {
    start();
    column(r);
    if (inspectColumns_) inspection(r.Inspected);
    if (locationColumns_) location(r.Located);
    return finish();
  }

 private:
  void start() {
    row_.clear();
    first_ = true;
  }

  const std::string& finish() {
    row_ += '\n';
    return row_;
  }

  void column(std::string_view text) {
    if (!first_) row_ += ',';
    first_ = false;
    appendField(row_, text);
  }
  void column(const std::string& text) { column(std::string_view(text)); }
  void column(bool value) { column(std::string_view(boolStr(value))); }
  void column(int64_t value) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    (void)ec;  // 24 places hold every int64_t
    column(std::string_view(digits, static_cast<size_t>(end - digits)));
  }
  // The names joined by ";", one field; empty when absent or empty.
  void column(const std::optional<std::vector<std::string>>& names) {
    names_.clear();
    if (names) {
      for (size_t i = 0; i < names->size(); ++i) {
        if (i > 0) names_ += ';';
        names_ += (*names)[i];
      }
    }
    column(std::string_view(names_));
  }

  // Milliseconds with their one decimal.
  void column(double millis) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", millis);
    column(std::string_view(text));
  }
  void column(const std::vector<std::string>& names) { column(std::optional<std::vector<std::string>>(names)); }

  // Unknown values are empty.
  void column(const std::optional<int64_t>& value) {
    if (value) column(*value);
    else column(std::string_view());
  }
  void column(const std::optional<bool>& value) {
    if (value) column(*value);
    else column(std::string_view());
  }
  // The numbers joined by ";".
  void column(const std::vector<int64_t>& numbers) {
    names_.clear();
    for (size_t i = 0; i < numbers.size(); ++i) {
      if (i > 0) names_ += ';';
      names_ += std::to_string(numbers[i]);
    }
    column(std::string_view(names_));
  }
  // "id=value" entries in the order sent, joined by ";".
  void column(const std::vector<scanner::H2Setting>& settings) {
    names_.clear();
    for (size_t i = 0; i < settings.size(); ++i) {
      if (i > 0) names_ += ';';
      names_ += std::to_string(settings[i].Id);
      names_ += '=';
      names_ += std::to_string(settings[i].Value);
    }
    column(std::string_view(names_));
  }
  // "handshake=error" entries joined by ";".
  void column(const std::vector<scanner::HandshakeFailure>& failures) {
    names_.clear();
    for (size_t i = 0; i < failures.size(); ++i) {
      if (i > 0) names_ += ';';
      names_ += failures[i].Handshake;
      names_ += '=';
      names_ += failures[i].Error;
    }
    column(std::string_view(names_));
  }

  // The columns of a record's fields that have one, unrolled at compile
  // time; a field of a record type gives that record's columns.
  template <internal::Record T>
  void column(const T& record) {
    internal::forEachField(record, [&](const auto& field, const auto& value) {
      if (field.csv) column(value);
    });
  }

  void inspection(const std::optional<scanner::Inspection>& in) {
    if (!in) {
      for (size_t i = 0; i < kInspectionColumns.size(); ++i) column(std::string_view());
      return;
    }
    column(*in);
  }

  void location(const std::optional<scanner::Location>& at) {
    if (!at) {
      for (size_t i = 0; i < kLocationColumns.size(); ++i) column(std::string_view());
      return;
    }
    column(*at);
  }

  bool inspectColumns_;
  bool locationColumns_;
  std::string row_;
  std::string names_;
  bool first_ = true;
};

}  // namespace

const std::span<const std::string_view> kInspectionColumns = internal::kCsvHeaders<scanner::Inspection>;
const std::span<const std::string_view> kLocationColumns = internal::kCsvHeaders<scanner::Location>;

platform::Error WriteCSV(platform::Writer& out, const std::vector<scanner::Result>& results,
                         bool inspectColumns, bool locationColumns) {
  internal::BufferedWriter buffered(out);
  RowBuilder rows(inspectColumns, locationColumns);
  // The buffer keeps the first stream error and Flush returns it, so the
  // row writes need no check.
  (void)buffered.Write(rows.Header());
  for (const scanner::Result& r : results) (void)buffered.Write(rows.Row(r));
  return buffered.Flush();
}

}  // namespace virelle::output
