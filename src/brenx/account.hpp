#pragma once
// Signing this PC in to the user's service account, and what sign-in tells the service about
// the PC: its device name and the short OS label.
#include <string>
#include <string_view>

#include "app/session.hpp"
#include "common/error.hpp"

namespace brenx {

inline constexpr std::string_view kSignInFieldsMissing =
    "Enter your email or username and your password.";
inline constexpr std::string_view kSignedInDetail =
    "Start the Riot Client and VALORANT whenever you like.";

// The name this PC signs in under: COMPUTERNAME when it is set and valid UTF-8, else the host
// name (this system's equivalent), else "This PC".
std::string device_name();

// The short OS label sent at sign-in and with the account status, computed once per process:
// "linux {ID} {VERSION_ID} ({kernel release})" from os-release and uname, leaving out what
// cannot be read ("linux" alone at worst).
std::string os_label();
// The label from the text of an os-release file and the kernel release (either may be empty).
std::string os_label_from(std::string_view os_release, std::string_view kernel_release);

// True when the identifier is blank or the password empty: nothing may be sent.
bool sign_in_fields_missing(std::string_view identifier, std::string_view password);

// Signs in with the service (POST /api/kelvane/auth/login, no token) and stores the session it
// returns. The identifier is trimmed; an empty identifier or password fails with
// kSignInFieldsMissing before anything is sent. A reply without a non-empty session access token
// fails with "Brenx signed you in but returned no session token" and stores nothing. Returns the
// stored session (its user and device names are what the UI shows).
Result<Session> sign_in_session(std::string_view identifier, std::string_view password);

// The sentence the user sees for a failed sign-in: 401 "Wrong email/username or password.", 404
// "Brenx Kelvane is not enabled for this account.", else the error's outermost message.
std::string sign_in_error_text(const Error& e);

// The log line of a successful sign-in: Signed in as {user}. This PC is "{device}".
std::string signed_in_line(const Session& s);

}  // namespace brenx
