// The JSON writer (RFC 8259). The encoder is written out by hand: the records
// are flat, and the exact layout and escaping of every byte are fixed.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "output/internal/fields.h"
#include "output/output.h"
#include "platform/base/text.h"

namespace virelle::output {
namespace {

void appendHexEscape(std::string& out, char32_t rune) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(rune));
  out += buf;
}

// Appends `value` as a JSON string. Besides what RFC 8259 requires, "<", ">"
// and "&" are escaped so the output is safe to embed in HTML, and U+2028 and
// U+2029 so it is safe in JavaScript source; invalid bytes become U+FFFD.
void appendString(std::string& out, std::string_view value) {
  out += '"';
  for (size_t pos = 0; pos < value.size();) {
    platform::DecodedRune r = platform::DecodeRune(value, pos);
    if (!r.valid) {
      platform::AppendUTF8(out, platform::kReplacementChar);
      pos += r.size;
      continue;
    }
    switch (r.rune) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '<': case '>': case '&': case 0x2028: case 0x2029:
        appendHexEscape(out, r.rune);
        break;
      default:
        if (r.rune < 0x20) {
          appendHexEscape(out, r.rune);
        } else {
          out.append(value.substr(pos, r.size));
        }
    }
    pos += r.size;
  }
  out += '"';
}

class Encoder {
 public:
  explicit Encoder(bool indent) : indent_(indent) {}

  std::string Encode(const std::vector<scanner::Result>& results) {
    out_ += '[';
    for (size_t i = 0; i < results.size(); ++i) {
      if (i > 0) out_ += ',';
      newline(1);
      object(results[i]);
    }
    if (!results.empty()) newline(0);
    out_ += ']';
    return std::move(out_);
  }

  // One object alone, in the compact form.
  std::string EncodeOne(const scanner::Result& result) {
    object(result);
    return std::move(out_);
  }

 private:
  // Starts an element or member at nesting `level` in the indented form.
  void newline(int level) {
    if (!indent_) return;
    out_ += '\n';
    out_.append(2 * static_cast<size_t>(level), ' ');
  }

  void key(std::string_view name) {
    if (!firstMember_) out_ += ',';
    firstMember_ = false;
    newline(level_);
    out_ += '"';
    out_ += name;
    out_ += indent_ ? "\": " : "\":";
  }

  void member(std::string_view name, std::string_view value) {
    key(name);
    appendString(out_, value);
  }
  void member(std::string_view name, bool value) {
    key(name);
    out_ += value ? "true" : "false";
  }
  void member(std::string_view name, int64_t value) {
    key(name);
    out_ += std::to_string(value);
  }
  // A number of milliseconds with its one decimal.
  void member(std::string_view name, double millis) {
    key(name);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", millis);
    out_ += buf;
  }
  void member(std::string_view name, const std::vector<std::string>& names) {
    key(name);
    out_ += '[';
    for (size_t i = 0; i < names.size(); ++i) {
      if (i > 0) out_ += ',';
      newline(level_ + 1);
      appendString(out_, names[i]);
    }
    if (!names.empty()) newline(level_);
    out_ += ']';
  }
  void member(std::string_view name, const std::optional<std::vector<std::string>>& names) {
    if (!names) {
      key(name);
      out_ += "null";
      return;
    }
    member(name, *names);
  }

  // Unknown values are null.
  template <class V>
  void member(std::string_view name, const std::optional<V>& value) {
    if (!value) {
      key(name);
      out_ += "null";
      return;
    }
    member(name, *value);
  }
  void member(std::string_view name, const std::vector<int64_t>& numbers) {
    key(name);
    out_ += '[';
    for (size_t i = 0; i < numbers.size(); ++i) {
      if (i > 0) out_ += ',';
      newline(level_ + 1);
      out_ += std::to_string(numbers[i]);
    }
    if (!numbers.empty()) newline(level_);
    out_ += ']';
  }
  // An object keyed by the decimal identifiers, in the order sent (a
  // repeated identifier is repeated, as the server sent it).
  void member(std::string_view name, const std::vector<scanner::H2Setting>& settings) {
    key(name);
    out_ += '{';
    for (size_t i = 0; i < settings.size(); ++i) {
      if (i > 0) out_ += ',';
      newline(level_ + 1);
      out_ += '"';
      out_ += std::to_string(settings[i].Id);
      out_ += indent_ ? "\": " : "\":";
      out_ += std::to_string(settings[i].Value);
    }
    if (!settings.empty()) newline(level_);
    out_ += '}';
  }

  // A record with a field table, as an object of its fields.
  template <internal::Record T>
  void member(std::string_view name, const T& record) {
    key(name);
    nested(record);
  }
  // A list of records, as an array of objects.
  template <internal::Record T>
  void member(std::string_view name, const std::vector<T>& records) {
    key(name);
    out_ += '[';
    ++level_;
    for (size_t i = 0; i < records.size(); ++i) {
      if (i > 0) out_ += ',';
      newline(level_);
      nested(records[i]);
    }
    --level_;
    if (!records.empty()) newline(level_);
    out_ += ']';
  }

  // The object of a nested record, opened on the current line; its members
  // are one level deeper.
  template <internal::Record T>
  void nested(const T& record) {
    out_ += '{';
    firstMember_ = true;
    ++level_;
    members(record);
    --level_;
    newline(level_);
    out_ += '}';
    firstMember_ = false;
  }

  void object(const scanner::Result& r) {
    out_ += '{';
    firstMember_ = true;
    members(r);
    if (r.Inspected) member(internal::kInspectionKey, *r.Inspected);
    if (r.Located) member(internal::kLocationKey, *r.Located);
    newline(1);
    out_ += '}';
  }

  // Every field of the record's table, unrolled at compile time.
  template <internal::Record T>
  void members(const T& record) {
    internal::forEachField(record, [&](const auto& field, const auto& value) { member(field.key, value); });
  }

  bool indent_;
  bool firstMember_ = true;
  int level_ = 2;  // nesting of the members being written
  std::string out_;
};

}  // namespace

platform::Error WriteJSONLine(platform::Writer& out, const scanner::Result& result) {
  std::string line = Encoder(/*indent=*/false).EncodeOne(result);
  line += '\n';
  return platform::WriteAll(out, line);
}

platform::Error WriteJSON(platform::Writer& out, const std::vector<scanner::Result>& results,
                          bool indent) {
  // Encoding these records cannot fail: every field has a JSON form and
  // invalid UTF-8 is replaced, so the only error is the stream's.
  std::string document = Encoder(indent).Encode(results);
  document += '\n';
  return platform::WriteAll(out, document);
}

}  // namespace virelle::output
