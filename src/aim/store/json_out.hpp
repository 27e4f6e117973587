#pragma once
// The compact JSON writer of the aim files. Records are written straight into one growing
// buffer, keys in the record's declared order, because the large files (a report of a long
// match, a reading checkpoint) must be written in a few milliseconds; building a generic JSON
// value first costs tens of times more.
//
// Numbers: integers in plain decimal; doubles and floats in the shortest form that reads back to
// the same value of their own width, with ".0" on whole numbers; a value that is not finite as
// null. Strings escape the quote, the backslash and control characters (\b \t \n \f \r, else
// \u00xx in lower case); everything else is written unchanged.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace brenx::aim {

class JsonOut {
 public:
  explicit JsonOut(std::size_t reserve = 128) { out_.reserve(reserve); }

  JsonOut& obj();
  JsonOut& end_obj();
  JsonOut& arr();
  JsonOut& end_arr();
  JsonOut& key(std::string_view k);

  JsonOut& null();
  JsonOut& boolean(bool b);
  JsonOut& i64(std::int64_t v);
  JsonOut& u64(std::uint64_t v);
  JsonOut& f64(double v);
  JsonOut& f32(float v);
  JsonOut& str(std::string_view s);

  // One value of a plain type: bool, any integer, double, float, text, or an optional of one of
  // them (none as null).
  template <class T>
  JsonOut& put(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      return boolean(v);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      return i64(v);
    } else if constexpr (std::is_integral_v<T>) {
      return u64(v);
    } else if constexpr (std::is_same_v<T, double>) {
      return f64(v);
    } else if constexpr (std::is_same_v<T, float>) {
      return f32(v);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return str(v);
    } else {
      if (!v) return null();
      return put(*v);
    }
  }
  template <class T>
  JsonOut& kv(std::string_view k, const T& v) {
    key(k);
    return put(v);
  }
  // A list of plain values.
  template <class T>
  JsonOut& list(const std::vector<T>& items) {
    arr();
    for (const auto& i : items) put(i);
    return end_arr();
  }

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void write_string(std::string_view s);
  std::string out_;
  std::string first_;  // per open container: 1 while nothing is written in it yet
  bool after_key_ = false;
};

// The shortest round-trip text of a double or float with ".0" on whole numbers; "null" when not
// finite. Exposed for tests.
std::string shortest_f64(double v);
std::string shortest_f32(float v);

}  // namespace brenx::aim
