#pragma once
// Outside answers of the shapes that strain a reader: arrays nested in each other (the shape that
// ends a program which copies, compares or prints it level by level), and answers of a chosen
// size (for the caps on what an answer may come to).
#include <cstddef>
#include <stdexcept>
#include <string>

#include "common/json.hpp"

namespace brenx::test {

// `value` (an object) as compact JSON of exactly `bytes` bytes, filled out with a member "pad".
inline std::string json_of_size(Json value, std::size_t bytes) {
  value["pad"] = "";
  const std::size_t bare = value.dump().size();
  if (bytes < bare) throw std::invalid_argument("the value is larger than that");
  value["pad"] = std::string(bytes - bare, 'x');
  return value.dump();
}

// `levels` arrays, each inside the one before: "[[[]]]" for 3.
inline std::string nested_arrays(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

}  // namespace brenx::test
