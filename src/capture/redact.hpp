#pragma once
// User folders taken out of texts that leave this PC (the recording report's error).
#include <string>
#include <string_view>

namespace brenx {

// Home and user folders in a text replaced by "<user>": Windows "Users\name" and "users/name",
// "/home/name", and the folder named by $HOME (its last part).
std::string redact_user_paths(std::string_view text);

}  // namespace brenx
