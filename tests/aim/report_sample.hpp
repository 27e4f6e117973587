#pragma once
// Aim reports for tests and benchmarks: one small report with every record filled in at least
// once, and a large one the size of a long match.
#include <cstddef>

#include "aim/store/report.hpp"

namespace brenx::aim::samples {

AimReport full_report();
AimReport large_report(std::size_t fights, std::size_t events, std::size_t track_samples);

}  // namespace brenx::aim::samples
