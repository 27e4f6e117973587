#pragma once
// Early return of a failed read inside the replay reader, whose reads are long chains of
// Result-returning steps. `var` holds the Result; the value is `*var`.
#include <expected>
#include <utility>

#define VRF_TRY(var, expr)                                      \
  auto var = (expr);                                            \
  if (!var) return std::unexpected(std::move(var.error()))

#define VRF_TRY_VOID(expr)                                  \
  do {                                                      \
    if (auto vrf_try_r = (expr); !vrf_try_r)                \
      return std::unexpected(std::move(vrf_try_r.error())); \
  } while (0)
