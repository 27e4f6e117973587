#pragma once
// The service's endpoints that the client builds itself. Each builds one request, sends it with
// `authorized_request` and returns its error unchanged (no context of its own): ApiError 401
// "Not signed in" without a session, "reaching Brenx" for a transport failure, the service's
// ApiError otherwise. Replies are handed on whole except where a record is read here (SyncCheck);
// a missing or mistyped member is never an error.
//
// Every call blocks the calling thread (task pool or worker thread). The "_blocking" names are
// the same calls under the names the Film thread uses.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace brenx {

// The reply of the match check.
struct SyncCheck {
  std::vector<std::string> unknown;  // match ids the service does not hold
  std::vector<std::string> known;
  std::optional<std::int64_t> stored;     // when the reply's `stored` is an integer in range
  std::vector<std::string> replayWanted;  // match ids whose replay the service asks for
  bool operator==(const SyncCheck&) const = default;
};

// Reads a match-check reply.
SyncCheck read_sync_check(const Json& reply);

// POST /api/kelvane/highlights {matchId, sensitivity}.
Result<Json> fetch_highlights(std::string_view match_id, std::string_view sensitivity);

// POST /api/kelvane/sync/check {matchIds, replay: 1, casts: 1}.
Result<SyncCheck> check_matches(const std::vector<std::string>& match_ids);

// POST /api/kelvane/sync/names {names}.
Result<Json> post_names(const Json& names);

// POST /api/kelvane/sync/matches {matches: [normalised matches]}.
Result<Json> upload_matches(const std::vector<Json>& matches);

// POST /api/kelvane/aim {recordingKey, facts}.
Result<Json> post_aim_facts(std::string_view recording_key, const Json& facts);
inline Result<Json> post_aim_facts_blocking(std::string_view recording_key, const Json& facts) {
  return post_aim_facts(recording_key, facts);
}

// GET /api/kelvane/aim?recordingKey={key, form-encoded}: the service's stored aim result.
Result<Json> fetch_aim_result(std::string_view recording_key);
inline Result<Json> fetch_aim_result_blocking(std::string_view recording_key) {
  return fetch_aim_result(recording_key);
}

// GET /api/kelvane/aim?rulesVersion=1.
Result<Json> fetch_aim_rules();

// POST /api/kelvane/gifs/upload {kind, bytes}: an UploadTarget (kinds "video" and "still").
Result<Json> request_gif_upload(std::string_view kind, std::uint64_t bytes);

// POST /api/kelvane/clips/upload {kind, bytes, store: "r2"}: an UploadTarget (kinds "video" and
// "thumb").
Result<Json> request_clip_upload(std::string_view kind, std::uint64_t bytes);

// GET /api/music/tracks with the query built from the UI's params (music_tracks_path).
Result<Json> query_music_tracks(const Json& params);

// The path of the music search: the members q, mood, genre, bpmMin, bpmMax, energy, page, limit
// of `params`, in that order, each that gives a non-empty text as a form-encoded pair; no "?"
// when there is none.
std::string music_tracks_path(const Json& params);

// The account commands' calls, replies handed to the UI unchanged.
Result<Json> match_detail(std::string_view match_id);   // POST /api/kelvane/match {matchId}
Result<Json> follow_player(std::string_view username);  // POST /api/kelvane/follow {username}
Result<Json> coach_summary();                           // GET /api/kelvane/coach

// The standard form encoding of one key or value: ASCII letters, digits and "*-._" stay, a space
// becomes "+", every other byte is percent-encoded with upper-case hexadecimal digits.
std::string form_encode(std::string_view text);

}  // namespace brenx
