#pragma once
// The program's one client of the maker's web service. Every call goes through `send_request`
// (one JSON request, its reply turned into a value or an ApiError) or `authorized_request` (the
// same with the stored session's access token, renewing an expired token once).
//
// Calls block the calling thread: run them on the task pool or a worker thread, never on the
// UI's main thread. Each call builds its own HTTPS request (20 s for the whole exchange, the
// HTTPS client's default) and shares no connection with another.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/session.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/json_path.hpp"

namespace brenx {

enum class Method : std::uint8_t { Get, Post };

// One service request: the path (beginning with "/", any query already appended and escaped)
// under `site_url()`, an optional JSON body (an object for POST, none for GET), and the method.
struct RequestSpec {
  std::string path;
  std::optional<Json> body{};
  Method method = Method::Get;
};

// A refused service call: an Error of kind Api whose status is the HTTP status and whose message
// is the service's reason.
Error api_error(std::uint16_t status, std::string message);
// True when the error is an ApiError with this status.
bool is_api_status(const Error& e, std::uint16_t status);

// Sends one request to the service, with "Authorization: Bearer {token}" when a token is given.
// A 2xx reply gives its body as JSON (an empty or non-JSON body gives an empty object; one nested
// too deep fails with the context "reading Brenx's answer"). Any other status gives an ApiError
// whose message is the body's string `error`, else its string `message`, else "Request failed".
// A transport failure keeps its kind (Unreachable, Timeout, Transport) and gets the context
// "reaching Brenx".
Result<Json> send_request(const std::optional<std::string>& token, const RequestSpec& rs);

// Sends the request with the stored session's access token. Without a session it fails at once
// with ApiError 401 "Not signed in" and sends nothing. On a 401 it renews the session once
// (POST /api/kelvane/auth/refresh with the refresh token), saves it, and sends the request once
// more with the new token, returning that outcome unchanged.
//
// Renewals are serialised across the process: a caller that meets a 401 while another renews
// waits, and when the session it then finds holds another access token than the one that was
// refused, it sends again with that token instead of renewing (with rotating refresh tokens a
// second renewal would fail and report an expired session that is not).
//
// A renewed session that cannot be saved is kept in memory and preferred over the file by every
// later call, so the new refresh token is not lost; each later call tries to save it again until
// a save succeeds. The call that renewed reports the save error and does not send again.
Result<Json> authorized_request(const RequestSpec& rs);

// The session the service calls use: the renewed one held in memory when its save failed, else
// the stored one (`load_session`).
Session current_session();

// Saves a session that replaces the stored one (sign-in), in turn with renewals, and drops a
// renewed session held in memory once the save succeeded.
Result<void> store_session(const Session& s);

// Forgets a renewed session held in memory (after the stored session was deleted, and in tests).
void drop_session_override();

// `found` when there is one, else the body's `message` (resp. `error`) member when the body is an
// object and that member is a string, else none.
std::optional<std::string> error_body_message(std::optional<std::string> found, const Json& body);
std::optional<std::string> error_body_error(std::optional<std::string> found, const Json& body);

// The part of the text before its first "<" (all of it when there is none), so that markup of an
// error page never reaches a message.
std::string_view text_before_markup(std::string_view text);

// A reply body read as JSON, as every answer from outside is read (read_json_text); an empty or
// non-JSON body gives an empty object. A value nested more than max_json_depth() levels is
// refused with nested_too_deep_text(): it is never an answer, and no caller walks it.
Result<Json> reply_json(std::string_view body);

}  // namespace brenx
