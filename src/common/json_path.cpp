/*
 * Every typed look-up here walks the path with json_at and then tests the type of what it finds,
 * so a missing step and a wrong type give the same empty answer.
 */
#include "common/json_path.hpp"

#include <limits>

namespace brenx {

// An empty path gives `&v`; the pointer leads into `v` and copies nothing.
const Json* json_at(const Json& v, std::initializer_list<std::string_view> path) {
  const Json* at = &v;
  for (std::string_view key : path) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

const Json* array_at(const Json& v, std::initializer_list<std::string_view> path) {
  const Json* at = json_at(v, path);
  return at && at->is_array() ? at : nullptr;
}

bool is_true_at(const Json& v, std::initializer_list<std::string_view> path) {
  const Json* at = json_at(v, path);
  return at && at->is_boolean() && at->get<bool>();
}

std::optional<std::int64_t> int_at(const Json& v, std::initializer_list<std::string_view> path) {
  const Json* at = json_at(v, path);
  if (!at) return std::nullopt;
  // Tested first because is_number_integer is also true for unsigned values: 9223372036854775808
  // must be refused here, not wrapped to a negative number below.
  if (at->is_number_unsigned()) {
    auto u = at->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (at->is_number_integer()) return at->get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::string> string_at(const Json& v, std::initializer_list<std::string_view> path) {
  const Json* at = json_at(v, path);
  if (!at || !at->is_string()) return std::nullopt;
  return at->get<std::string>();
}

std::vector<std::string> string_list_at(const Json& v,
                                        std::initializer_list<std::string_view> path) {
  std::vector<std::string> out;
  // Other elements are dropped, so ["a", 1, "b"] gives "a", "b" and positions can shift.
  if (const Json* list = array_at(v, path))
    for (const auto& e : *list)
      if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

}  // namespace brenx
