/*
 * Reads JSON text into a host::Value and writes a Value back as one line of ASCII JSON. json_parse
 * feeds nlohmann's SAX events to a Builder, which keeps a stack of open containers and places each
 * new value in the innermost one, so no nlohmann tree is built. json_dump walks the Value
 * recursively, and every text and member name goes through write_text.
 */
#include "host/base/json.h"

#include <fmt/core.h>

#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

#include "host/base/codec.h"
#include "host/base/errors.h"

namespace host {

namespace {

using Json = nlohmann::json;

// Deeper documents are refused: the values they build are freed recursively.
constexpr size_t kMaxDepth = 512;

// Builds the Value straight from the parser's events, so member order is the
// order of the text.
class Builder : public nlohmann::json_sax<Json> {
 public:
  Value result;

  bool null() override { return put(Value()); }
  bool boolean(bool b) override { return put(Value(b)); }
  bool number_integer(number_integer_t n) override { return put(Value(static_cast<long long>(n))); }
  // Integers up to INT64_MAX stay integers; larger ones, such as 18446744073709551615, become the
  // nearest double and lose precision.
  bool number_unsigned(number_unsigned_t n) override {
    if (n <= static_cast<number_unsigned_t>(INT64_MAX)) return put(Value(static_cast<long long>(n)));
    return put(Value(static_cast<double>(n)));
  }
  bool number_float(number_float_t d, const string_t&) override { return put(Value(d)); }
  bool string(string_t& s) override { return put(Value(std::move(s))); }
  bool binary(binary_t&) override { return false; }  // not produced by the text reader

  bool start_object(std::size_t) override { return open(Value(Map{})); }
  // The name is held until its value's event, when place stores that value under it.
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value(List{})); }
  bool end_array() override { return close(); }

  // Throwing carries the parser's own message out; returning false would only make sax_parse fail
  // without a reason.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    throw ValueError(fmt::format("invalid JSON: {}", e.what()));
  }

 private:
  // The containers being filled, innermost last. Only the innermost grows,
  // so pointers to the outer ones stay valid.
  std::vector<Value*> open_;
  std::string key_;

  // Returns where the value landed, so open can push it as the new innermost container.
  Value* place(Value v) {
    if (open_.empty()) {
      result = std::move(v);
      return &result;
    }
    Value& parent = *open_.back();
    if (parent.is_list()) {
      parent.as_list().push_back(std::move(v));
      return &parent.as_list().back();
    }
    return &parent.as_map().set(key_, std::move(v));
  }
  bool put(Value v) {
    place(std::move(v));
    return true;
  }
  bool open(Value container) {
    // The check comes before the push, so the 513th nested container throws.
    if (open_.size() >= kMaxDepth) throw ValueError("invalid JSON: nested too deeply");
    open_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }
};

// A bad UTF-8 sequence throws with the byte offset where it starts, since pos has not advanced
// yet.
void write_text(std::string& out, std::string_view s) {
  out += '"';
  for (size_t pos = 0; pos < s.size();) {
    const auto c = read_utf8(s, pos);
    if (!c) throw EncodingError(fmt::format("text is not valid UTF-8 at byte {}, cannot write it as JSON", pos));
    pos += c->length;
    switch (c->code) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (c->code >= 0x20 && c->code < 0x7F) {
      out += static_cast<char>(c->code);
    } else if (c->code < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(c->code));
    } else {
      const uint32_t v = c->code - 0x10000;
      out += fmt::format("\\u{:04x}\\u{:04x}", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
    }
  }
  out += '"';
}

void write(std::string& out, const Value& v) {
  struct {
    std::string& out;
    void operator()(None) const { out += "null"; }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(int64_t i) const { out += std::to_string(i); }
    void operator()(double d) const {
      // Not JSON proper, but what readers of this output accept for them.
      if (std::isnan(d))
        out += "NaN";
      else if (std::isinf(d))
        out += d < 0 ? "-Infinity" : "Infinity";
      else
        out += text(Value(d));
    }
    void operator()(const std::string& s) const { write_text(out, s); }
    // json_parse reads such a string back as text, not as a DateTime.
    void operator()(const DateTime& t) const { write_text(out, text_form(t)); }
    void operator()(const List& l) const {
      out += '[';
      for (size_t i = 0; i < l.size(); ++i) {
        if (i) out += ", ";
        write(out, l[i]);
      }
      out += ']';
    }
    void operator()(const Map& m) const {
      out += '{';
      bool first = true;
      for (auto& [k, item] : m) {
        if (!first) out += ", ";
        first = false;
        write_text(out, k);
        out += ": ";
        write(out, item);
      }
      out += '}';
    }
  } visitor{out};
  std::visit(visitor, v.variant());
}

}  // namespace

Value json_parse(std::string_view text) {
  Builder builder;
  // parse_error throws, so false here comes from a handler that returned false, such as binary.
  if (!Json::sax_parse(text, &builder)) throw ValueError("invalid JSON");
  return std::move(builder.result);
}

std::string json_dump(const Value& v) {
  std::string out;
  write(out, v);
  return out;
}

}  // namespace host
