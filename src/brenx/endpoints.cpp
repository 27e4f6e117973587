/*
 * Builds the service's JSON bodies and query strings and sends them through `authorized_request`,
 * which adds the session's token and renews it. POST calls go through `post` and GET calls through
 * `get`, so no endpoint handles sign-in itself. Text that comes from a caller and ends up in a
 * path passes `form_encode` first; body values need no such escaping because they travel as JSON.
 */
#include "brenx/endpoints.hpp"

#include "brenx/client.hpp"
#include "common/text.hpp"

namespace brenx {

namespace {

Result<Json> post(std::string path, Json body) {
  return authorized_request(
      {.path = std::move(path), .body = std::move(body), .method = Method::Post});
}

Result<Json> get(std::string path) { return authorized_request({.path = std::move(path)}); }

// A music parameter as the text that goes into the query ("" leaves the pair out).
std::string param_text(const Json& v) {
  // Trimmed before the caller tests for emptiness, so a search of blanks leaves its pair out.
  if (v.is_string()) return std::string(trim_space(v.get_ref<const std::string&>()));
  if (v.is_number()) return v.dump();
  // Integers and strings are joined with commas and other elements skipped: [120, "dark", 1.5]
  // gives "120,dark".
  if (v.is_array()) {
    std::string out;
    bool first = true;
    for (const auto& e : v) {
      std::string item;
      if (e.is_number_integer())
        item = e.dump();
      else if (e.is_string())
        item = e.get<std::string>();
      else
        continue;
      // The flag, not an empty `out`, decides on the comma, so an empty first string still counts
      // as an item: ["", "a"] gives ",a".
      if (!first) out += ',';
      out += item;
      first = false;
    }
    return out;
  }
  // Null, booleans and objects have no query form, so their pair is left out.
  return {};
}

}  // namespace

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The bytes must be unsigned: as a negative char, one above 0x7F would index before the start of
  // kHex.
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // High half first, then low: a comma (0x2C) becomes "%2C". UTF-8 text is encoded byte by
      // byte, so one character can give several such groups.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

SyncCheck read_sync_check(const Json& reply) {
  SyncCheck c;
  c.unknown = string_list_at(reply, {"unknown"});
  c.known = string_list_at(reply, {"known"});
  c.replayWanted = string_list_at(reply, {"replayWanted"});
  // A `stored` that is absent or does not read as an integer leaves the optional empty; the read
  // error is dropped.
  if (reply.is_object())
    if (auto it = reply.find("stored"); it != reply.end())
      if (auto n = read_value<std::int64_t>(*it, "stored")) c.stored = *n;
  return c;
}

Result<Json> fetch_highlights(std::string_view match_id, std::string_view sensitivity) {
  return post("/api/kelvane/highlights", {{"matchId", match_id}, {"sensitivity", sensitivity}});
}

Result<SyncCheck> check_matches(const std::vector<std::string>& match_ids) {
  auto reply =
      post("/api/kelvane/sync/check", {{"matchIds", match_ids}, {"replay", 1}, {"casts", 1}});
  // Only a failed call is an error here. A reply that lacks the lists still gives a SyncCheck, so
  // an empty `unknown` can also mean that the member was missing.
  if (!reply) return fail(std::move(reply.error()));
  return read_sync_check(*reply);
}

Result<Json> post_names(const Json& names) {
  // The double braces make an object with one member; single braces would make a two-element
  // array.
  return post("/api/kelvane/sync/names", {{"names", names}});
}

Result<Json> upload_matches(const std::vector<Json>& matches) {
  return post("/api/kelvane/sync/matches", {{"matches", matches}});
}

Result<Json> post_aim_facts(std::string_view recording_key, const Json& facts) {
  return post("/api/kelvane/aim", {{"recordingKey", recording_key}, {"facts", facts}});
}

Result<Json> fetch_aim_result(std::string_view recording_key) {
  // Escaped, so that no key can add pairs to the query or end it.
  return get("/api/kelvane/aim?recordingKey=" + form_encode(recording_key));
}

Result<Json> fetch_aim_rules() { return get("/api/kelvane/aim?rulesVersion=1"); }

Result<Json> request_gif_upload(std::string_view kind, std::uint64_t bytes) {
  return post("/api/kelvane/gifs/upload", {{"kind", kind}, {"bytes", bytes}});
}

Result<Json> request_clip_upload(std::string_view kind, std::uint64_t bytes) {
  // "r2" is also the provider value for which the upload code chooses a presigned PUT.
  return post("/api/kelvane/clips/upload", {{"kind", kind}, {"bytes", bytes}, {"store", "r2"}});
}

std::string music_tracks_path(const Json& params) {
  static constexpr std::string_view kKeys[] = {"q",      "mood",   "genre", "bpmMin",
                                               "bpmMax", "energy", "page",  "limit"};
  std::string query;
  if (params.is_object()) {
    // Walking this list instead of `params` fixes the order of the pairs and ignores unknown
    // members. With q " lo fi " and bpmMin 90 the result is "/api/music/tracks?q=lo+fi&bpmMin=90".
    for (std::string_view key : kKeys) {
      auto it = params.find(key);
      if (it == params.end()) continue;
      std::string text = param_text(*it);
      if (text.empty()) continue;
      if (!query.empty()) query += '&';
      query += form_encode(key) + "=" + form_encode(text);
    }
  }
  return query.empty() ? "/api/music/tracks" : "/api/music/tracks?" + query;
}

Result<Json> query_music_tracks(const Json& params) { return get(music_tracks_path(params)); }

Result<Json> match_detail(std::string_view match_id) {
  return post("/api/kelvane/match", {{"matchId", match_id}});
}

Result<Json> follow_player(std::string_view username) {
  return post("/api/kelvane/follow", {{"username", username}});
}

Result<Json> coach_summary() { return get("/api/kelvane/coach"); }

}  // namespace brenx
