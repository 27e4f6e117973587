#pragma once
// The program's version text, as it is sent to the service at sign-in and shown by the shell.
// It follows the release.
#include <string_view>

namespace brenx {

inline constexpr std::string_view kAppVersion = "0.19.9";

}  // namespace brenx
