// Writes one read match into a data folder the way the program keeps it, through the program's
// own writers: the aim report (aim/<key>.json), the Film entry (film/<key>/film.json), the
// service's review when there is one (aim/<key>.review.json), and the fight clips with their
// thumbnails in the match's Film folder, the clips copied from a clip the test made.
// Usage: brenx_film_store_fixture < {"data", "key", "playedMs", "clip", "fights", "won", "review"}
//   fights: [{"life", "startMs", "deathMs", "seenMs", "bullets": [ms, ...], "hp"}], recording times,
//   "hp" (the health before the death) optional;
//   won: optional, [{"life", "startMs", "endMs", "bullets": [ms, ...], "damage": [{"t", "amount"}]}],
//   won fights without clips;
//   review: the service's answer, or null for a match whose facts did not reach the service yet
//   (one failed upload, the next in five minutes).
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <string>

#include "aim/store/report.hpp"
#include "app/paths.hpp"
#include "common/json.hpp"
#include "film/exchange.hpp"
#include "film/fights.hpp"
#include "film/reviews.hpp"
#include "film/store.hpp"

namespace fs = std::filesystem;
using brenx::Json;

namespace {

int fail(const std::string& what) {
  std::fprintf(stderr, "film store fixture: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main() {
  std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  Json in = Json::parse(text, nullptr, false);
  if (in.is_discarded()) return fail("the input is not JSON");
  const fs::path data = in.at("data").get<std::string>();
  const std::string key = in.at("key").get<std::string>();
  const std::int64_t played = in.at("playedMs").get<std::int64_t>();
  const fs::path clip = in.at("clip").get<std::string>();
  // The recording Film cut the fights from; gone once they were cut.
  const std::string recording = (data / "clips" / "raw" / (key + ".mp4")).string();

  brenx::aim::AimReport report = brenx::aim::new_aim_report(
      {recording, 1'800'000, played, std::nullopt}, 60, brenx::aim::geometry_for(1920, 1080), std::nullopt);
  for (const Json& f : in.at("fights")) {
    brenx::aim::Fight fight;
    fight.life = f.at("life").get<std::uint64_t>();
    fight.start_ms = f.at("startMs").get<std::int64_t>();
    fight.death_ms = f.at("deathMs").get<std::int64_t>();
    fight.bullets = f.at("bullets").get<std::vector<std::int64_t>>();
    fight.died_without_firing = fight.bullets.empty();
    if (!fight.bullets.empty()) fight.first_bullet_ms = fight.bullets.front();
    fight.pull_counts.burst = fight.bullets.empty() ? 0 : 1;
    if (f.contains("hp")) fight.hp_before_death = f.at("hp").get<std::uint16_t>();
    // The window the aim job gives a lost fight: 5 s before its start to 2 s after the death.
    fight.clip = {fight.start_ms - 5000, fight.death_ms + 2000};
    brenx::aim::Sight sight;
    sight.enemy_seen_ms = f.at("seenMs").get<std::int64_t>();
    sight.confidence = "high";
    fight.sight = sight;
    report.fights.push_back(fight);
    report.totals.bullets += static_cast<std::uint32_t>(fight.bullets.size());
    report.totals.deaths += 1;

    // The clip of the fight and its thumbnail, as the Film job leaves them.
    const fs::path out = brenx::film::fight_clip_path(data, key, fight.life);
    std::error_code ec;
    fs::create_directories(out.parent_path(), ec);
    if (!fs::copy_file(clip, out, fs::copy_options::overwrite_existing, ec)) return fail("copying the clip: " + ec.message());
    if (brenx::film::run_quiet("ffmpeg", brenx::film::fight_thumbnail(out, 1000, brenx::film::fight_image_path(data, key, fight.life))) !=
        brenx::film::QuietRun::Ok)
      return fail("ffmpeg could not make the thumbnail");
  }
  for (const Json& f : in.value("won", Json::array())) {
    brenx::aim::Won won;
    won.life = f.at("life").get<std::uint64_t>();
    won.start_ms = f.at("startMs").get<std::int64_t>();
    won.end_ms = f.at("endMs").get<std::int64_t>();
    won.bullets = f.at("bullets").get<std::vector<std::int64_t>>();
    won.pull_counts.burst = won.bullets.empty() ? 0 : 1;
    for (const Json& d : f.at("damage")) won.damage.push_back({d.at("t").get<std::int64_t>(), d.at("amount").get<std::uint16_t>()});
    report.won.push_back(won);
  }
  if (auto w = brenx::aim::write_aim_report(data, recording, report); !w) return fail(w.error().message());

  brenx::film::Entry entry;
  entry.key = key;
  entry.recording = recording;
  entry.created_ms = brenx::now_ms();
  entry.played_ms = played;
  entry.cut = true;
  const Json& review = in.at("review");
  if (!review.is_null()) {
    if (auto w = brenx::film::write_review(data, key, review); !w) return fail(w.error().message());
    entry.uploaded = true;
    entry.reviewed_ms = brenx::now_ms();
    entry.facts_ms = brenx::film::report_mtime_ms(data, key);
  } else {
    entry.upload_attempts = 1;
    entry.next_upload_ms = brenx::now_ms() + brenx::film::upload_retry_ms(0);
  }
  if (auto w = brenx::film::write_film_entry(data, entry); !w) return fail(w.error().message());
  return 0;
}
