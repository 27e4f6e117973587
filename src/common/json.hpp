#pragma once
// The record kit: one strict way to read and write every JSON record the program stores.
//
// Reading: parse_strict refuses duplicate keys and trailing text; bind_fields lays a record's
// fields over an object (by name, with aliases) or a positional array (by order), skipping
// unknown keys; the read_* functions check each value's type strictly (no fractions for integers,
// ranges checked, null only where the field allows it).
//
// Writing: records are built as OJson, which keeps insertion order (the record's declared key
// order); values assembled at run time use Json, whose object keys come out in ascending byte
// order. Both print floats in shortest round-trip form and non-finite floats as null.
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.hpp"

namespace brenx {

using Json = nlohmann::json;          // sorted keys: run-time values
using OJson = nlohmann::ordered_json;  // declared key order: records

// The deepest nesting of arrays and objects that the readers accept (the configuration's
// `json_max_depth`).
std::size_t max_json_depth();

// Parses one JSON value followed only by white space. Duplicate keys in any object are refused
// with "duplicate field `name`"; a value nested deeper than max_json_depth() levels with "the
// value is nested more than {} levels deep". A leading UTF-8 byte-order mark is not accepted here; callers
// that allow one strip it first (strip_bom).
Result<Json> parse_strict(std::string_view text);

// A JSON library error as a sentence without any of the input it quotes (a parse error names
// what it last read, which may be a secret).
std::string json_error_text(const Json::exception& e);

// Removes a leading UTF-8 byte-order mark.
std::string_view strip_bom(std::string_view text);

// True when the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view text);

std::string dump_pretty(const OJson& value);   // two-space indent, no trailing line break
std::string dump_compact(const OJson& value);
std::string dump_pretty(const Json& value);
std::string dump_compact(const Json& value);

struct Field {
  std::string_view name;
  std::vector<std::string_view> aliases = {};
  bool required = false;
};

// The value of each field in declaration order, or nullptr where the field is missing.
using Slots = std::vector<const Json*>;

// Lays a record's fields over an object or positional array. Errors: not an object or array
// ("invalid type: expected {record}"), an array longer than the field list, a field given twice
// (also under an alias: "duplicate field `name`"), a missing required field ("missing field `name`").
Result<Slots> bind_fields(const Json& value, std::span<const Field> fields,
                          std::string_view record);

namespace detail {
Error type_error(std::string_view field, std::string_view expected, const Json& got);
}

// Strict conversion of one JSON value to T. Supported: bool, std::string, signed and unsigned
// integers of any width (range-checked, fractions refused), double (any number), Json (anything),
// std::optional<T> (null allowed), std::vector<T>, std::map<std::string, T>.
template <class T>
Result<T> read_value(const Json& v, std::string_view field);

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class T>
struct is_string_map<std::map<std::string, T>> : std::true_type {};

template <class T>
Result<T> read_value(const Json& v, std::string_view field) {
  if constexpr (is_optional<T>::value) {
    if (v.is_null()) return T{};
    auto inner = read_value<typename T::value_type>(v, field);
    if (!inner) return std::unexpected(inner.error());
    return T{std::move(*inner)};
  } else if constexpr (std::is_same_v<T, Json>) {
    return v;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return std::unexpected(detail::type_error(field, "a boolean", v));
    return v.get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return std::unexpected(detail::type_error(field, "a string", v));
    return v.get<std::string>();
  } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
    if (!v.is_number()) return std::unexpected(detail::type_error(field, "a number", v));
    return static_cast<T>(v.get<double>());
  } else if constexpr (std::is_integral_v<T>) {
    using L = std::numeric_limits<T>;
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(L::max()))
        return std::unexpected(detail::type_error(field, "an integer in range", v));
      return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
      auto s = v.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (s < 0) return std::unexpected(detail::type_error(field, "an unsigned integer", v));
        if (static_cast<std::uint64_t>(s) > static_cast<std::uint64_t>(L::max()))
          return std::unexpected(detail::type_error(field, "an integer in range", v));
      } else {
        if (s < static_cast<std::int64_t>(L::min()) || s > static_cast<std::int64_t>(L::max()))
          return std::unexpected(detail::type_error(field, "an integer in range", v));
      }
      return static_cast<T>(s);
    }
    return std::unexpected(detail::type_error(field, "an integer", v));
  } else if constexpr (is_vector<T>::value) {
    if (!v.is_array()) return std::unexpected(detail::type_error(field, "an array", v));
    T out;
    out.reserve(v.size());
    for (const auto& e : v) {
      auto item = read_value<typename T::value_type>(e, field);
      if (!item) return std::unexpected(item.error());
      out.push_back(std::move(*item));
    }
    return out;
  } else if constexpr (is_string_map<T>::value) {
    if (!v.is_object()) return std::unexpected(detail::type_error(field, "an object", v));
    T out;
    for (auto it = v.begin(); it != v.end(); ++it) {
      auto item = read_value<typename T::mapped_type>(it.value(), field);
      if (!item) return std::unexpected(item.error());
      out.emplace(it.key(), std::move(*item));
    }
    return out;
  } else {
    static_assert(sizeof(T) == 0, "read_value: unsupported type; give the record its own reader");
  }
}

// Reads a bound field: a missing field (nullptr) gives `fallback`.
template <class T>
Result<T> read_field(const Json* slot, std::string_view field, T fallback = T{}) {
  if (!slot) return fallback;
  return read_value<T>(*slot, field);
}

// A list field: a JSON array whose every element is read by `read`. The first failure names its
// element in one sentence ("element 2 of `items`: missing field `file`"), so that a reply showing
// only the outermost text still names the cause.
template <class T, class Read>
Result<std::vector<T>> read_record_list(const Json& v, std::string_view field, Read read) {
  if (!v.is_array()) return std::unexpected(detail::type_error(field, "an array", v));
  std::vector<T> out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto item = read(v[i]);
    if (!item)
      return fail("element " + std::to_string(i) + " of `" + std::string(field) +
                  "`: " + item.error().message());
    out.push_back(std::move(*item));
  }
  return out;
}

// A bound list field: a missing field (nullptr) is an empty list.
template <class T, class Read>
Result<std::vector<T>> read_record_list_field(const Json* slot, std::string_view field, Read read) {
  if (!slot) return std::vector<T>{};
  return read_record_list<T>(*slot, field, read);
}

// Shorthand for the common pattern of reading a field into a member and returning on error.
#define BRENX_READ(dest, slot, name, ...)                                        \
  do {                                                                           \
    auto brenx_r_ = ::brenx::read_field<std::decay_t<decltype(dest)>>(           \
        (slot), (name) __VA_OPT__(, ) __VA_ARGS__);                              \
    if (!brenx_r_) return std::unexpected(std::move(brenx_r_.error()));         \
    (dest) = std::move(*brenx_r_);                                               \
  } while (0)

// Optional values are written as null, never left out.
template <class T>
OJson opt_json(const std::optional<T>& v) {
  return v ? OJson(*v) : OJson(nullptr);
}

}  // namespace brenx
