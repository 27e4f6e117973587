#include "brenx/upload.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "brenx/client.hpp"
#include "common/config.hpp"
#include "common/http.hpp"
#include "common/text.hpp"

namespace brenx {

namespace {

// The object store's error code from its XML error document: the text after the first "<Code>"
// up to the next "<".
std::string presigned_reason(std::string_view body) {
  std::string text = lossy_utf8(body);
  constexpr std::string_view kCode = "<Code>";
  auto at = text.find(kCode);
  if (at == std::string::npos) return "upload refused";
  return std::string(text_before_markup(std::string_view(text).substr(at + kCode.size())));
}

std::string blob_reason(const Json& reply) {
  if (reply.is_object()) {
    if (auto it = reply.find("error"); it != reply.end()) {
      if (auto m = string_at(*it, {"message"})) return *m;
      if (it->is_string()) return it->get<std::string>();
    }
  }
  return "upload refused";
}

// The connect limit is one of the upload's time limits: running out of it is a time-out, which
// is neither repeated nor told as an unreachable store.
bool timed_out(const Error& e) {
  return e.kind() == ErrorKind::Timeout || http::is_connect_timeout(e);
}

bool worth_repeating(const Error& e) {
  return !timed_out(e) &&
         (e.kind() == ErrorKind::Unreachable || e.kind() == ErrorKind::Transport);
}

// The transport error as a sentence for the user. Its text comes from the HTTPS client, which
// names the address without its query, so a presigned signature never reaches it.
Error transport_message(const Error& e) {
  if (timed_out(e)) return Error("the upload timed out, your connection may be slow. Try again");
  switch (e.kind()) {
    case ErrorKind::Unreachable:
      return Error(fmt::format("couldn't reach the store ({}). Check your connection and try again",
                               e.full()));
    default:
      return Error(fmt::format("the upload was interrupted ({}). Try again", e.full()));
  }
}

}  // namespace

std::int64_t upload_timeout_ms(std::uint64_t bytes) {
  return config().upload_min_timeout_ms +
         static_cast<std::int64_t>(std::min<std::uint64_t>(bytes / 200'000, 840)) * 1000;
}

namespace {

// The body of an upload: bytes in memory, or a file streamed from disk.
struct UploadBody {
  std::string bytes;
  std::filesystem::path file;
  std::uint64_t size = 0;
};

Result<std::string> upload_body(const Json& target, UploadBody data) {
  const bool presigned = string_at(target, {"provider"}) == "r2";
  std::optional<std::string> upload_url, url, token;
  if (presigned) {
    if (!(upload_url = string_at(target, {"uploadUrl"})))
      return fail("upload target has no uploadUrl");
    if (!(url = string_at(target, {"url"}))) return fail("upload target has no url");
  } else {
    if (!(url = string_at(target, {"url"}))) return fail("upload target has no url");
    if (!(token = string_at(target, {"token"}))) return fail("upload target has no token");
  }
  const std::string content_type =
      string_at(target, {"contentType"}).value_or("application/octet-stream");
  const std::string size = std::to_string(data.size);

  http::Request req{.method = "PUT", .url = presigned ? *upload_url : *url};
  if (presigned) {
    req.header("content-type", content_type)
        .header("content-length", size)
        .header("cache-control", "public, max-age=31536000, immutable");
  } else {
    req.header("authorization", "Bearer " + *token)
        .header("x-api-version", string_at(target, {"apiVersion"}).value_or("12"))
        .header("x-vercel-blob-store-id", string_at(target, {"storeId"}).value_or(""))
        .header("x-vercel-blob-access", "public")
        .header("x-add-random-suffix", "0")
        .header("x-content-type", content_type)
        .header("x-cache-control-max-age", "31536000")
        .header("content-type", content_type)
        .header("x-content-length", size);
  }
  req.timeout_ms = upload_timeout_ms(data.size);
  req.connect_timeout_ms = config().upload_connect_timeout_ms;
  if (data.file.empty())
    req.body = std::move(data.bytes);
  else
    req.body_file = std::move(data.file);

  auto resp = http::send(req);
  if (!resp && worth_repeating(resp.error())) resp = http::send(req);
  if (!resp) return fail(transport_message(resp.error()));

  if (presigned) {
    if (resp->ok()) return *url;
    return fail(fmt::format("store answered {}: {}", resp->status, presigned_reason(resp->body)));
  }
  Result<Json> reply = reply_json(resp->body);
  if (!reply)
    return fail(fmt::format("store answered {}: {}", resp->status, reply.error().message()));
  if (!resp->ok())
    return fail(fmt::format("store answered {}: {}", resp->status, blob_reason(*reply)));
  if (auto stored = string_at(*reply, {"url"})) return *stored;
  return fail("the store did not return a URL");
}

}  // namespace

Result<std::string> upload_to_target(const Json& target, std::string data) {
  const auto size = data.size();
  return upload_body(target, UploadBody{std::move(data), {}, size});
}

Result<std::string> upload_file_to_target(const Json& target, const std::filesystem::path& file,
                                          std::uint64_t size) {
  return upload_body(target, UploadBody{{}, file, size});
}

}  // namespace brenx
