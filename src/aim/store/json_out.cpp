/*
 * Writes compact JSON into one growing string, with commas placed automatically. Each value and
 * key first passes through before_value, which reads the stack of open containers and the flag
 * left by key(). The caller must write a key before each value in an object and close containers
 * in reverse order.
 */
#include "aim/store/json_out.hpp"

#include <charconv>
#include <cmath>

namespace brenx::aim {

namespace {

// std::to_chars gives "1e+21" and "1e-07"; the files carry "1e21" and "1e-7", and whole numbers
// in fixed form get ".0" so that a reader sees a float.
template <class F>
void append_float(std::string& out, F v) {
  // JSON has no NaN or infinity. Such a value comes back as null, which the reader's plain number
  // fields refuse and optional ones accept.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  auto e = s.find('e');
  if (e == std::string_view::npos) {
    out += s;
    if (s.find('.') == std::string_view::npos) out += ".0";
    return;
  }
  out += s.substr(0, e);
  out += 'e';
  std::size_t i = e + 1;
  // For "1e-07" this copies the minus and skips the zero, giving "1e-7". The zero loop stops
  // before the last digit, so the exponent is never left empty.
  if (s[i] == '+') ++i;
  else if (s[i] == '-') {
    out += '-';
    ++i;
  }
  while (i + 1 < s.size() && s[i] == '0') ++i;
  out += s.substr(i);
}

}  // namespace

std::string shortest_f64(double v) {
  std::string s;
  append_float(s, v);
  return s;
}

// Kept apart from the double version because the shortest digits depend on the type: 0.1f gives
// "0.1", but widened to double it would give 0.10000000149011612.
std::string shortest_f32(float v) {
  std::string s;
  append_float(s, v);
  return s;
}

// In {"a":1,"b":2} the comma comes from the second key() call; the values see after_key_ and add
// nothing. In an array each value after the first adds its own.
void JsonOut::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = 0;
  }
}

JsonOut& JsonOut::obj() {
  before_value();
  out_ += '{';
  first_.push_back(1);
  return *this;
}

JsonOut& JsonOut::end_obj() {
  out_ += '}';
  first_.pop_back();
  return *this;
}

JsonOut& JsonOut::arr() {
  before_value();
  out_ += '[';
  first_.push_back(1);
  return *this;
}

JsonOut& JsonOut::end_arr() {
  out_ += ']';
  first_.pop_back();
  return *this;
}

JsonOut& JsonOut::key(std::string_view k) {
  before_value();
  // Keys are the records' own names, plain ASCII: nothing to escape.
  out_ += '"';
  out_ += k;
  out_ += "\":";
  after_key_ = true;
  return *this;
}

JsonOut& JsonOut::null() {
  before_value();
  out_ += "null";
  return *this;
}

JsonOut& JsonOut::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

JsonOut& JsonOut::i64(std::int64_t v) {
  before_value();
  // Enough room: the longest 64-bit integer takes 20 characters, sign included.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

JsonOut& JsonOut::u64(std::uint64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

JsonOut& JsonOut::f64(double v) {
  before_value();
  append_float(out_, v);
  return *this;
}

JsonOut& JsonOut::f32(float v) {
  before_value();
  append_float(out_, v);
  return *this;
}

JsonOut& JsonOut::str(std::string_view s) {
  before_value();
  write_string(s);
  return *this;
}

void JsonOut::write_string(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out_ += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out_.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\b': out_ += "\\b"; break;
      case '\t': out_ += "\\t"; break;
      case '\n': out_ += "\\n"; break;
      case '\f': out_ += "\\f"; break;
      case '\r': out_ += "\\r"; break;
      default:
        out_ += "\\u00";
        out_ += kHex[c >> 4];
        out_ += kHex[c & 15];
    }
  }
  out_.append(s.data() + run, s.size() - run);
  out_ += '"';
}

}  // namespace brenx::aim
