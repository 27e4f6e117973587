#pragma once
// The user's sign-in to the service, kept between runs in session.json, sealed with the current
// user's key so that the tokens are never on disk in the clear.
#include <filesystem>
#include <string>

#include "common/error.hpp"

namespace brenx {

struct Session {
  std::string access_token;
  std::string refresh_token;
  std::string user_name;
  std::string device_name;
  std::string api;  // the service base the tokens belong to
  bool operator==(const Session&) const = default;
};

std::filesystem::path session_path();

// Writes "dpapi1:" and the base64 of the sealed compact JSON, atomically, readable by the user only.
Result<void> save_session(const Session& s);

// The stored session, or why none is usable (missing, damaged, another user's, another service,
// no access token). A plain-JSON file of older builds is sealed in place when read.
Result<Session> read_session();

// The stored session, or one with five empty texts.
Session load_session();

// Removes session.json; a missing file is not an error.
Result<void> delete_session();

}  // namespace brenx
