#include "studio/music_library.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "app/paths.hpp"
#include "app/wrappers.hpp"
#include "brenx/client.hpp"
#include "brenx/endpoints.hpp"
#include "common/bounded_read.hpp"
#include "common/files.hpp"
#include "common/http.hpp"
#include "common/text.hpp"
#include "studio/music_cache.hpp"
#include "studio/names.hpp"

namespace brenx::studio::music {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotLibraryTrack = "That is not a music-library track.";
constexpr std::string_view kNotInLibrary = "That track is not in the music library any more.";
constexpr std::string_view kDownloadFailed = "The track could not be downloaded: ";
constexpr std::string_view kTooLarge = "that track is larger than any the library serves";

// The audio host gets 20 s to connect and 600 s for the whole track.
constexpr std::int64_t kConnectMs = 20'000;
constexpr std::int64_t kDownloadMs = 600'000;

// The library-wide lookup of a track the add command has no description of: 20 pages of 50.
constexpr int kLookupPages = 20;
constexpr int kLookupPageSize = 50;

Error download_error(std::string_view step) {
  return Error(std::string(kDownloadFailed) + std::string(step));
}

// A text member, trimmed; empty when it is missing or not text.
std::string text_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return std::string(trim_space(it->get_ref<const std::string&>()));
}

// Checksums from the service come in either case; the digest is lower case.
bool same_checksum(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// A finite number not below zero, rounded to the nearest millisecond (halves away from zero);
// none for anything else, and for a number too large for a millisecond count.
std::optional<std::int64_t> whole_ms(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  const double d = v.get<double>();
  if (!std::isfinite(d) || d < 0 || d >= 9.2e18) return std::nullopt;
  return static_cast<std::int64_t>(std::llround(d));
}

// The licence the library allows that the track names, or none.
std::optional<std::string> allowed_licence(const Json& track) {
  std::string licence = text_member(track, "licenseType");
  if (licence == "CC0" || licence == "CC-BY") return licence;
  return std::nullopt;
}

Music music_for_track(std::string_view id, const Json& track, std::string licence) {
  Music m;
  m.source = "library";
  m.file = std::string(id) + ".m4a";
  m.title = text_member(track, "title");
  m.artist = text_member(track, "artist");
  m.name = m.artist.empty() ? m.title : m.title + " — " + m.artist;
  m.volume = 0.6;
  m.trackId = std::string(id);
  m.licenseType = std::move(licence);
  m.licenseVersion = text_member(track, "licenseVersion");
  m.attribution = text_member(track, "attributionText");
  if (auto grid = track.find("beatGrid"); grid != track.end() && grid->is_array())
    for (const auto& beat : *grid)
      if (auto ms = whole_ms(beat)) m.beatGrid.push_back(*ms);
  if (auto d = track.find("durationMs"); d != track.end()) m.durationMs = whole_ms(*d).value_or(0);
  m.fadeIn = 1.0;
  m.fadeOut = 2.0;
  return m;
}

// The track's description from the library itself, page by page.
Result<Json> look_up_track(std::string_view id) {
  for (int page = 1; page <= kLookupPages; ++page) {
    auto reply = query_music_tracks({{"page", page}, {"limit", kLookupPageSize}});
    if (!reply) return fail(music_http_error(reply.error(), false));
    auto tracks = reply->find("tracks");
    if (!reply->is_object() || tracks == reply->end() || !tracks->is_array() || tracks->empty())
      break;
    for (const auto& t : *tracks)
      if (t.is_object() && t.contains("id") && t.at("id").is_string() && t.at("id") == id)
        return t;
    if (tracks->size() < static_cast<std::size_t>(kLookupPageSize)) break;
  }
  return fail(std::string(kNotInLibrary));
}

// Streams the audio into `temp` through SHA-256, announcing progress; the file is left under
// `temp` only when its digest matches `expected`. Answers the digest.
Result<std::string> fetch_audio(ShellApi& shell, std::string_view id, const std::string& url,
                                std::string_view expected, const fs::path& temp) {
  Sha256 sha;
  bool hashed = true;
  int last_pct = 0;
  http::DownloadOptions options;
  options.in_place = true;
  options.on_chunk = [&](std::string_view piece, std::uint64_t received, std::uint64_t length) {
    if (piece.empty() && received == 0) {
      // The file exists: the download has begun.
      emit_music_progress(shell, id, 0);
      return;
    }
    hashed = sha.update(piece.data(), piece.size()) && hashed;
    if (length == 0) return;
    // Only a rise is sent, so a track costs at most about a hundred events; 100 is kept for
    // when it is in place.
    const int pct = static_cast<int>(
        std::min<std::uint64_t>(99, static_cast<std::uint64_t>(
                                        static_cast<long double>(received) / length * 100)));
    if (pct > last_pct) {
      last_pct = pct;
      emit_music_progress(shell, id, pct);
    }
  };
  // A plain GET: the link carries its own signature, and no credential of the service goes to
  // another host.
  http::Request req{.url = url, .timeout_ms = kDownloadMs, .connect_timeout_ms = kConnectMs};
  auto r = http::download(req, temp, kMaxTrackBytes, options);
  if (!r) {
    if (http::is_too_large(r.error())) return fail(download_error(kTooLarge));
    if (http::is_write_failure(r.error())) return fail(download_error("writing the track"));
    return fail(download_error("downloading the track"));
  }
  if (!r->ok()) return fail(download_error(fmt::format("the music store answered {}", r->status)));
  auto digest = sha.finish();
  std::error_code ignored;
  if (!hashed || !digest) {
    fs::remove(temp, ignored);
    return fail(download_error("writing the track"));
  }
  std::string hex = hex_digest(*digest);
  if (!same_checksum(hex, expected)) {
    fs::remove(temp, ignored);
    return fail(download_error(
        "The downloaded track did not match Brenx's checksum, so it was deleted. Try adding it "
        "again."));
  }
  return hex;
}

}  // namespace

std::string music_http_error(const Error& e, bool per_track) {
  if (e.is_api()) {
    switch (e.status()) {
      case 401: return "Sign in to Brenx again to use the music library.";
      case 404:
        return per_track ? std::string(kNotInLibrary) : "The music library is not available.";
      case 503: return "The music library is not available right now.";
      default: return e.message();
    }
  }
  return "Could not reach Brenx: " + e.message();
}

void emit_music_progress(ShellApi& shell, std::string_view id, double pct) {
  shell.emit("studio-music-progress",
             {{"trackId", id}, {"pct", std::isfinite(pct) ? Json(pct) : Json(nullptr)}});
}

void emit_music_done(ShellApi& shell, std::string_view id) { emit_music_progress(shell, id, 100); }

Result<void> download_track(ShellApi& shell, const fs::path& data, std::string_view id,
                            const std::optional<Json>& hint) {
  // A malformed id is refused as such: nothing was asked of the service.
  if (!valid_track_id(id)) return fail(std::string(kNotLibraryTrack));
  // The link, with the checksum the audio must have.
  Result<Json> link = authorized_request({fmt::format("/api/music/tracks/{}/download", id)});
  if (!link) {
    // Offline, a copy that still matches its own record will do.
    if (!link.error().is_api() && verify_cached_track(data, id, std::nullopt)) {
      emit_music_done(shell, id);
      return {};
    }
    return fail(music_http_error(link.error(), true));
  }
  const std::string expected = text_member(*link, "sha256");
  const std::string url = link->is_object() && link->contains("url") && link->at("url").is_string()
                              ? link->at("url").get<std::string>()
                              : std::string();
  if (expected.empty() || url.empty())
    return fail("Brenx has no checksum for that track, so it was not downloaded.");
  if (verify_cached_track(data, id, expected)) {
    emit_music_done(shell, id);
    return {};
  }
  Json track = hint ? *hint : cached_track_info(data, id).value_or(Json(nullptr));

  // Only a secure link is used; redirects are not followed, so it cannot lead anywhere else.
  if (!url.starts_with("https://"))
    return fail(download_error("Brenx sent a download link this app will not use."));
  const fs::path cache = music_cache_dir(data);
  std::error_code ec;
  fs::create_directories(cache, ec);
  if (ec) return fail(download_error("making the music cache folder"));
  // The name is held while the download runs, so a trim beside it leaves the file alone.
  const HeldDownloadName temp(cache / (std::string(id) + ".m4a.part-" + new_id('d').substr(2)));
  auto digest = fetch_audio(shell, id, url, expected, temp.path());
  if (!digest) return fail(std::move(digest.error()));

  std::error_code size_ec;
  const auto size = fs::file_size(temp.path(), size_ec);
  // rename replaces the old copy in one step, so an export reading the track never finds it
  // missing.
  fs::rename(temp.path(), track_audio_path(data, id), ec);
  if (ec) return fail(download_error("saving the track"));
  const std::int64_t now = now_ms();
  Sidecar record{std::string(id), *digest, size_ec ? 0 : size, now, now,
                 track.is_object() ? track : Json(nullptr)};
  if (auto saved = write_track_record(cache, record); !saved)
    return fail(download_error(saved.error().message()));
  emit_music_done(shell, id);
  return {};
}

Result<Json> studio_music_search(const Json& params) {
  auto reply = query_music_tracks(params);
  if (!reply) return fail(music_http_error(reply.error(), false));
  return reply;
}

Result<Json> studio_music_preview(std::string_view id) {
  // A malformed id is refused as such: nothing was asked of the service.
  if (!valid_track_id(id)) return fail(std::string(kNotLibraryTrack));
  Result<Json> reply = authorized_request({fmt::format("/api/music/tracks/{}/preview", id)});
  if (!reply) return fail(music_http_error(reply.error(), true));
  auto member = [&](const char* key) {
    return reply->is_object() && reply->contains(key) ? reply->at(key) : Json(nullptr);
  };
  return Json{{"url", member("url")}, {"expiresAt", member("expiresAt")}};
}

Result<Music> studio_music_add(ShellApi& shell, const fs::path& data, std::string_view id_arg,
                               const std::optional<Json>& track) {
  const std::string id(trim_space(id_arg));
  if (!valid_track_id(id)) return fail(std::string(kNotLibraryTrack));
  std::optional<Json> hint;
  if (track && track->is_object() && track->contains("id") && track->at("id") == id) hint = track;

  if (auto done = download_track(shell, data, id, hint); !done) return fail(done.error());

  Json t;
  if (hint) {
    t = *hint;
  } else if (auto stored = cached_track_info(data, id)) {
    t = std::move(*stored);
  } else {
    auto found = look_up_track(id);
    if (!found) return fail(found.error());
    t = std::move(*found);
  }
  // The record keeps the newest description of the track.
  const fs::path cache = music_cache_dir(data);
  if (auto record = read_track_record(cache, id);
      record && t.is_object() && (!record->track.is_object() || record->track != t)) {
    record->track = t;
    (void)write_track_record(cache, *record);
  }
  const Json* t_id = t.is_object() && t.contains("id") ? &t.at("id") : nullptr;
  if (!t_id || !t_id->is_string() || !valid_track_id(t_id->get_ref<const std::string&>()))
    return fail("That track has no id.");
  auto licence = allowed_licence(t);
  if (!licence) return fail("That track's licence is not one the library allows.");
  Music music = music_for_track(id, t, std::move(*licence));

  touch_track(data, id);
  // The trim reads every project file and the cache's records, which the player may keep on a
  // drive that stopped answering: the add waits for it only while it makes progress. A trim whose
  // reading of the projects was given up does not delete: a project it could not read may use
  // any track.
  (void)read_bounded<bool>("The projects", [data = data, id]() -> Result<bool> {
    auto in_use = tracks_in_projects(data);
    if (read_given_up()) return false;
    in_use.insert(id);
    (void)trim_music_cache(data, in_use);
    return true;
  });
  return music;
}

std::set<std::string> tracks_in_projects(const fs::path& data) {
  std::set<std::string> ids;
  std::error_code ec;
  fs::directory_iterator it(data / "studio" / "projects", ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    note_read_progress();
    if (it->path().extension() != ".json") continue;
    // Read like every file: a byte-order mark is skipped, a value nested too deep refused.
    const auto project = read_json_file(it->path());
    if (!project) continue;
    const Json* at = &*project;
    for (const char* key : {"audio", "music", "trackId"}) {
      if (!at->is_object() || !at->contains(key)) {
        at = nullptr;
        break;
      }
      at = &at->at(key);
    }
    if (at && at->is_string()) ids.insert(at->get<std::string>());
  }
  return ids;
}

void register_music_commands(Dispatcher& d, const App& app) {
  add_async(d, "studio_music_search", {"params"},
            [](const Json& params) { return studio_music_search(params); });
  add_async(d, "studio_music_preview", {"id"},
            [](const std::string& id) { return studio_music_preview(id); });
  add_async(d, "studio_music_add", {"id", "track"},
            [shell = app.shell](const std::string& id, const std::optional<Json>& track) -> Reply {
              auto music = studio_music_add(*shell, data_dir(), id, track);
              if (!music) return fail(std::move(music.error()));
              return write_music(*music);
            });
}

}  // namespace brenx::studio::music
