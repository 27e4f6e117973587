#pragma once
// Reading outside replies member by member, the one way this code base reads a reply loosely: a
// value that is missing or of another type is simply absent, never an error.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace brenx {

// The value at the path of object members, or nullptr when any step is missing or not an object.
const Json* json_at(const Json& v, std::initializer_list<std::string_view> path);

// The array at the path, or nullptr when any step is missing or it is not an array.
const Json* array_at(const Json& v, std::initializer_list<std::string_view> path);

// True when the value at the path is the JSON boolean true.
bool is_true_at(const Json& v, std::initializer_list<std::string_view> path);

// The integer at the path, when it is a JSON integer that fits a signed 64-bit number.
std::optional<std::int64_t> int_at(const Json& v, std::initializer_list<std::string_view> path);

// The text at the path, when it is a JSON string.
std::optional<std::string> string_at(const Json& v, std::initializer_list<std::string_view> path);

// The string elements, in order, of the array at the path; empty when there is no such array.
std::vector<std::string> string_list_at(const Json& v,
                                        std::initializer_list<std::string_view> path);

// The value at the path read as T by the record kit's strict rules (read_value), when it reads.
template <class T>
std::optional<T> value_at(const Json& v, std::initializer_list<std::string_view> path) {
  const Json* at = json_at(v, path);
  if (!at) return std::nullopt;
  auto read = read_value<T>(*at, path.size() ? *(path.end() - 1) : std::string_view());
  if (!read) return std::nullopt;
  return std::move(*read);
}

}  // namespace brenx
