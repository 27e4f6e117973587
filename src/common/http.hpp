#pragma once
// The one HTTPS client of the program (libcurl underneath). Every outside call goes through
// `http::send` or `http::download`: the maker's service, the storage targets, Riot's services,
// the update feed and the Riot Client's own loopback API.
//
// Rules it keeps for every caller:
// - Only https addresses. Certificates are always verified against the system store plus
//   `config().ca_file`; the single exception is `loopback_self_signed`, which is refused unless
//   the address's host is exactly 127.0.0.1. Redirects are not followed.
// - `config().resolve` ("host:port:address") redirects host names, so tests keep realistic names.
// - Error texts name the address without its query, fragment or user part (a presigned address
//   keeps its signature in the query), so they are safe to log and to classify by host.
// - Each call uses its own connection; calls may run on many threads at once.
//
// Request is an aggregate, so a call reads like its description (designated fields go in
// declaration order):
//   auto r = http::send(http::Request{.method = "POST", .url = base + "/api/kelvane/clips"}
//                           .header("Authorization", "Bearer " + token)
//                           .json({{"id", id}}));
#include <atomic>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace brenx::http {

// Header lines in the order they are sent (or were received).
using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::int64_t kDefaultTimeoutMs = 20'000;
inline constexpr std::uint64_t kMiB = 1ull << 20;
// In-memory replies larger than this fail rather than exhaust memory: an answer read into a
// value takes many times its size (some 27 bytes for each byte of small containers), so each
// kind of answer has a cap that fits it. This one fits answers of a few KB (the service's, the
// Riot Client's, most of Riot's services', the update feed's); kinds that run larger set their
// own, and downloads of files keep theirs.
inline constexpr std::uint64_t kDefaultMaxBody = 4 * kMiB;

struct BasicAuth {
  std::string user{};
  std::string password{};
};

struct Request {
  std::string method = "GET";
  std::string url{};
  // Sent in this order after the client's own (Host, Accept). An empty value is sent as an empty
  // header; a Content-Length given here replaces the client's own and must match the body.
  Headers headers{};
  // The body, sent with a Content-Length. POST, PUT and PATCH always carry one (empty when
  // neither is set); a body file is streamed from disk rather than held in memory.
  std::optional<std::string> body{};
  std::filesystem::path body_file{};
  std::optional<BasicAuth> basic_auth{};
  // The limit for the whole exchange, from connecting until the last byte of the reply; 0: none.
  std::int64_t timeout_ms = kDefaultTimeoutMs;
  // A separate, shorter limit for connecting (TCP and TLS); 0: only the total limit applies.
  std::int64_t connect_timeout_ms = 0;
  // The reply body kept in memory may not exceed this many bytes.
  std::uint64_t max_body = kDefaultMaxBody;
  // Accept any certificate: only for the Riot Client's loopback API and the League live client,
  // which present self-signed certificates. Refused (nothing is sent) unless the host is exactly
  // 127.0.0.1; the resolve redirects are not applied to such a request.
  bool loopback_self_signed = false;
  // Called as the body goes out with the bytes sent so far and the body's size; from the
  // calling thread, never after send() returns.
  std::function<void(std::uint64_t sent, std::uint64_t total)> on_upload{};
  // Polled throughout the exchange (at least once a second); once it reads true the call ends
  // with a Cancelled error. Already true: nothing is sent.
  const std::atomic<bool>* cancel = nullptr;

  // Sets the body to compact JSON and the Content-Type to application/json. A record in
  // declared key order (OJson) keeps that order; a braced list is taken as a sorted Json.
  Request& json(const Json& value);
  template <class J>
    requires std::same_as<J, OJson>
  Request& json(const J& value) {
    return json_text(dump_compact(value));
  }
  Request& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }

 private:
  Request& json_text(std::string text);
};

struct Response {
  std::uint16_t status = 0;
  Headers headers{};  // names lower-cased, in arrival order (of the final reply)
  std::string body{};

  bool ok() const { return status >= 200 && status <= 299; }
  // The first header of that name (any case), or none.
  std::optional<std::string> header(std::string_view name) const;
};

// Sends the request and reads the whole reply into memory. Any status is a success here; the
// caller decides what a refusal means.
//
// Failures are Errors whose root message is "{address}: {reason}", the address being the
// request's without query, fragment or user part, for example
//   "https://127.0.0.1:50123/chat/v4/presences: could not connect (...)".
// Their kind tells callers what happened:
//   ErrorKind::Unreachable  no connection: host not found, refused, TLS refused or certificate
//                           not trusted, or the connect limit ran out
//   ErrorKind::Timeout      the total time limit ran out
//   ErrorKind::Transport    the connection broke off after it was made
//   ErrorKind::Cancelled    the cancel flag was raised
//   ErrorKind::Other        nothing was sent (refused loopback option, unreadable body file, a
//                           header with a line break) or the reply was too large
// An address that is not a valid https address fails with "the address is not a valid https
// address" alone, since it cannot be shown safely.
Result<Response> send(const Request& req);

// Whether a failure of send() or download() is the connect limit running out (an Unreachable
// error, since no connection was made).
bool is_connect_timeout(const Error& e);

// What a caller of download() may add to the plain download.
struct DownloadOptions {
  // Called on the calling thread while a 2xx body is written: once with no bytes when the file
  // has been created, then after each piece has been written, with the bytes received so far
  // and the length the reply announced (0 when it announced none or 0).
  std::function<void(std::string_view piece, std::uint64_t received, std::uint64_t announced)>
      on_chunk{};
  // `dest` is the caller's own temporary name: the body is written straight to it, with no
  // sibling and no rename, and the caller moves it into place. A failed download still removes
  // it.
  bool in_place = false;
};

// Sends the request and streams a 2xx reply's body into `dest`, through the sibling
// "{dest}.part" which is flushed and renamed over `dest` only once the reply is complete; on any
// failure no partial file is left and an earlier `dest` stays as it was. A reply of another
// status leaves `dest` alone and comes back in memory (Response::body). Either body may not
// exceed `max_bytes` (the request's `max_body` is not used): a larger reply is stopped and fails
// with "{address}: the reply is larger than {max_bytes} bytes" ("... than 4 MiB" for a cap of
// whole MiB; is_too_large), as does send() past `max_body`; a file that cannot
// be written fails with "{address}: could not write {file}: {reason}" (is_write_failure).
Result<Response> download(const Request& req, const std::filesystem::path& dest,
                          std::uint64_t max_bytes, const DownloadOptions& options = {});

// Whether a failure of download() is a reply over its size limit, or a file it could not write.
bool is_too_large(const Error& e);
bool is_write_failure(const Error& e);

// The standard reason phrase of a status ("Not Found" for 404), or "" for a code without one.
std::string_view reason_phrase(std::uint16_t status);

}  // namespace brenx::http
