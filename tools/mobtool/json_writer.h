// A small streaming JSON writer: commas and nesting handled, strings escaped
// (bytes that are not UTF-8 are taken as Latin-1), floats in their shortest
// form that reads back exactly, NaN and infinity as null.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace mobtool {

// Builds JSON by appending to the caller's string, which must outlive the writer. Each value
// method calls Value() first: it either uses up a pending key or asks Separate() for a comma.
// first_ is a stack with one flag per open container, pushed by the Begin methods and popped by
// the End methods. The caller keeps the order: Key before each value of an object, and one End for
// each Begin.
class JsonWriter {
 public:
  // Appends to `out`.
  explicit JsonWriter(std::string& out) : out_(out) {}

  JsonWriter& BeginObject() { Value(); out_ += '{'; first_.push_back(true); return *this; }
  JsonWriter& EndObject() { out_ += '}'; first_.pop_back(); return *this; }
  JsonWriter& BeginArray() { Value(); out_ += '['; first_.push_back(true); return *this; }
  JsonWriter& EndArray() { out_ += ']'; first_.pop_back(); return *this; }
  // Puts the comma itself and leaves keyPending_ set, so the value that follows adds none:
  // Key("a").Int(1).Key("b").Int(2) in an object gives "a":1,"b":2.
  JsonWriter& Key(std::string_view k) {
    Separate();
    String(k);
    out_ += ':';
    keyPending_ = true;
    return *this;
  }
  JsonWriter& Str(std::string_view s) { Value(); String(s); return *this; }
  JsonWriter& Bool(bool b) { Value(); out_ += b ? "true" : "false"; return *this; }
  JsonWriter& Null() { Value(); out_ += "null"; return *this; }
  JsonWriter& Int(int64_t v) { Value(); fmt::format_to(std::back_inserter(out_), "{}", v); return *this; }
  JsonWriter& UInt(uint64_t v) { Value(); fmt::format_to(std::back_inserter(out_), "{}", v); return *this; }
  JsonWriter& Float(float v) {
    Value();
    if (!std::isfinite(v)) out_ += "null";
    else fmt::format_to(std::back_inserter(out_), "{}", v);
    return *this;
  }
  JsonWriter& Double(double v) {
    Value();
    if (!std::isfinite(v)) out_ += "null";
    else fmt::format_to(std::back_inserter(out_), "{}", v);
    return *this;
  }
  // Raw, already valid JSON text.
  JsonWriter& Raw(std::string_view json) { Value(); out_ += json; return *this; }

 private:
  void Separate() {
    // At the top level the stack is empty, so no comma is written there.
    if (!first_.empty()) {
      if (!first_.back()) out_ += ',';
      first_.back() = false;
    }
  }
  void Value() {
    if (keyPending_) {
      keyPending_ = false;
      return;
    }
    Separate();
  }
  void String(std::string_view s) {
    out_ += '"';
    for (size_t i = 0; i < s.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      switch (c) {
        case '"': out_ += "\\\""; continue;
        case '\\': out_ += "\\\\"; continue;
        case '\n': out_ += "\\n"; continue;
        case '\r': out_ += "\\r"; continue;
        case '\t': out_ += "\\t"; continue;
        default: break;
      }
      if (c < 0x20 || c == 0x7F) {
        fmt::format_to(std::back_inserter(out_), "\\u{:04x}", c);
      } else if (c < 0x80) {
        out_ += static_cast<char>(c);
      } else {
        size_t n = Utf8Length(s, i);
        if (n) {
          out_.append(s.data() + i, n);
          // The loop's own ++i steps over the last byte of the sequence.
          i += n - 1;
        } else {
          fmt::format_to(std::back_inserter(out_), "\\u{:04x}", c);  // Latin-1
        }
      }
    }
    out_ += '"';
  }
  // Length of a well-formed UTF-8 sequence starting at i, 0 if there is none.
  static size_t Utf8Length(std::string_view s, size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Lead bytes C0, C1 and F5 up get length 0, as do stray continuation bytes, so String escapes
    // them one by one.
    size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
    unsigned char d = static_cast<unsigned char>(s[i + 1]);
    // The second byte rules out overlong forms (after E0 and F0), surrogates (after ED) and code
    // points above U+10FFFF (after F4).
    if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d >= 0xA0) || (c == 0xF0 && d < 0x90) || (c == 0xF4 && d >= 0x90)) return 0;
    return n;
  }

  std::string& out_;
  std::vector<bool> first_;
  bool keyPending_ = false;
};

}  // namespace mobtool
