#pragma once
// Text of arrays nested in each other, the shape of an outside answer that ends a program which
// copies, compares or prints it level by level.
#include <cstddef>
#include <string>

namespace brenx::test {

// `levels` arrays, each inside the one before: "[[[]]]" for 3.
inline std::string nested_arrays(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

}  // namespace brenx::test
