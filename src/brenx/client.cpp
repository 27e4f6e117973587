#include "brenx/client.hpp"

#include <fmt/format.h>

#include <mutex>

#include "app/paths.hpp"
#include "common/http.hpp"
#include "common/json_value.hpp"

namespace brenx {

namespace {

// Held while a session is renewed and while any renewed or new session is written, so that one
// renewal happens at a time and an older session is never saved over a newer one.
std::mutex& renew_mutex() {
  static std::mutex mu;
  return mu;
}

// A renewed session whose save failed. Read under its own lock so the common path (no override)
// never waits for a renewal in progress.
std::mutex& override_mutex() {
  static std::mutex mu;
  return mu;
}
std::optional<Session>& session_override() {
  static std::optional<Session> s;
  return s;
}

std::optional<Session> read_override() {
  std::lock_guard lock(override_mutex());
  return session_override();
}

void set_override(std::optional<Session> s) {
  std::lock_guard lock(override_mutex());
  session_override() = std::move(s);
}

// With renew_mutex held: the session in memory, saved again if possible, else the stored one.
Session current_session_locked() {
  if (auto held = read_override()) {
    if (save_session(*held)) set_override(std::nullopt);
    return *held;
  }
  return load_session();
}

// The session to retry with after `refused` met a 401: one that another caller renewed in the
// meantime, or a freshly renewed one. Errors are the caller's to return.
Result<Session> renew_after_401(const Session& refused, const Error& first) {
  std::lock_guard lock(renew_mutex());
  Session s = current_session_locked();
  if (s.access_token.empty()) return fail(api_error(401, "Not signed in"));
  if (s.access_token != refused.access_token) return s;
  if (s.refresh_token.empty()) return fail(first);

  auto reply = send_request(std::nullopt, {.path = "/api/kelvane/auth/refresh",
                                           .body = Json{{"refreshToken", s.refresh_token}},
                                           .method = Method::Post});
  if (!reply) return fail(reply.error());
  s.access_token = string_at(*reply, {"session", "accessToken"}).value_or("");
  if (auto refresh = string_at(*reply, {"session", "refreshToken"}))
    s.refresh_token = std::move(*refresh);
  if (s.access_token.empty()) return fail("Brenx did not return a new session");

  if (auto saved = save_session(s); !saved) {
    // The old refresh token may already be spent: keep the new one for this run.
    set_override(s);
    return fail(saved.error());
  }
  set_override(std::nullopt);
  return s;
}

}  // namespace

Error api_error(std::uint16_t status, std::string message) {
  return Error(ErrorKind::Api, status, std::move(message));
}

bool is_api_status(const Error& e, std::uint16_t status) {
  return e.is_api() && e.status() == status;
}

Result<Json> reply_json(std::string_view body) {
  JsonRead read = read_json_text(body);
  if (read) return std::move(*read);
  if (read.error().too_deep) return fail(std::move(read.error().reason));
  return Json::object();
}

std::optional<std::string> error_body_message(std::optional<std::string> found, const Json& body) {
  if (found) return found;
  return string_at(body, {"message"});
}

std::optional<std::string> error_body_error(std::optional<std::string> found, const Json& body) {
  if (found) return found;
  return string_at(body, {"error"});
}

std::string_view text_before_markup(std::string_view text) {
  return text.substr(0, text.find('<'));
}

Result<Json> send_request(const std::optional<std::string>& token, const RequestSpec& rs) {
  http::Request req{.method = rs.method == Method::Post ? "POST" : "GET",
                    .url = site_url() + rs.path};
  if (rs.body) req.json(*rs.body);
  if (token) req.header("Authorization", "Bearer " + *token);
  // The service answers in a few KB (its largest, a page of 50 music tracks with their beat
  // grids, in some 200 KB): the client's default cap of a few MiB is ample.
  auto resp = http::send(req);
  if (!resp) {
    // An answer past the cap reached us and was refused, like one nested too deep.
    const char* step = http::is_too_large(resp.error()) ? "reading Brenx's answer" : "reaching Brenx";
    return fail(std::move(resp.error()).context(step));
  }
  Result<Json> body = reply_json(resp->body);
  if (resp->ok()) {
    if (body) return body;
    // Named like a transport failure: the address without its query, then the reason.
    const std::string_view address =
        std::string_view(req.url).substr(0, req.url.find_first_of("?#"));
    return fail(Error(fmt::format("{}: {}", address, body.error().message()))
                    .context("reading Brenx's answer"));
  }
  // A refusal keeps its status whatever its body; a body nested too deep gives no reason.
  const Json reason = body ? std::move(*body) : Json::object();
  return fail(api_error(
      resp->status,
      error_body_message(error_body_error(std::nullopt, reason), reason).value_or("Request failed")));
}

Session current_session() {
  if (!read_override()) return load_session();
  std::lock_guard lock(renew_mutex());
  return current_session_locked();
}

Result<void> store_session(const Session& s) {
  std::lock_guard lock(renew_mutex());
  auto saved = save_session(s);
  if (saved) set_override(std::nullopt);
  return saved;
}

void drop_session_override() { set_override(std::nullopt); }

Result<Json> authorized_request(const RequestSpec& rs) {
  Session s = current_session();
  if (s.access_token.empty()) return fail(api_error(401, "Not signed in"));
  auto first = send_request(s.access_token, rs);
  if (first || !is_api_status(first.error(), 401)) return first;
  auto renewed = renew_after_401(s, first.error());
  if (!renewed) return fail(std::move(renewed.error()));
  return send_request(renewed->access_token, rs);
}

}  // namespace brenx
