#pragma once
// Pieces of a clip for the studio's tests, without spelling out every member.
#include "edit/model.hpp"

namespace brenx::studio::test {

inline Segment piece(double start, double end, double speed = 1) {
  Segment s;
  s.start = start;
  s.end = end;
  s.speed = speed;
  return s;
}

}  // namespace brenx::studio::test
