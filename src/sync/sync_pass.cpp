#include "sync/sync_pass.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "app/paths.hpp"
#include "app/ui_state.hpp"
#include "brenx/endpoints.hpp"
#include "sync/downloads.hpp"
#include "sync/highlights.hpp"
#include "common/json_path.hpp"
#include "sync/services.hpp"

namespace brenx {

namespace {

constexpr std::string_view kRateLimited = "Riot rate limit — pausing this pass.";
constexpr std::string_view kUpToDate = "Up to date.";
constexpr std::size_t kDownloadsPerPass = 25;

LogFn log_to(UiState& ui) {
  return [&ui](const std::string& line) { ui.log_line(line); };
}

// The player's match history, page by page (20 a page, at most 10 pages), until a page comes
// back short or a request fails.
std::vector<HistoryEntry> read_history(UiState& ui, const RiotCall& riot, std::string_view puuid) {
  constexpr int kPage = 20;
  constexpr int kPages = 10;
  std::vector<HistoryEntry> history;
  for (int page = 0; page < kPages; ++page) {
    auto url = match_history_url(riot.shard, puuid, kPage * page, kPage * page + kPage);
    auto reply = url ? riot_remote_get(*url, riot.auth, riot.client_version)
                     : Result<Json>(std::unexpected(url.error()));
    if (!reply) {
      if (riot_status(reply.error()) == 429) ui.log_line(std::string(kRateLimited));
      break;
    }
    const Json* items = array_at(*reply, {"History"});
    if (!items) items = array_at(*reply, {"history"});
    std::vector<HistoryEntry> read;
    if (items)
      for (const auto& item : *items)
        if (auto e = history_entry(item)) read.push_back(std::move(*e));
    // Ids from outside go into request paths and file names: only Riot match ids go on.
    std::vector<std::string> ids;
    for (const auto& e : read) ids.push_back(e.match_id);
    (void)keep_match_ids(ids, log_to(ui));
    for (auto& e : read)
      if (is_match_id(e.match_id)) history.push_back(std::move(e));
    if (read.size() != static_cast<std::size_t>(kPage)) break;
  }
  return history;
}

// The UTC day of a time in ms since the epoch ("2025-06-15"); empty beyond the calendar's years.
std::string utc_date(std::int64_t ms) {
  using namespace std::chrono;
  constexpr std::int64_t kMaxDays = 10'000'000;  // some 27,000 years either side of 1970
  const std::int64_t day_count = (ms >= 0 ? ms : ms - 86'399'999) / 86'400'000;
  if (day_count > kMaxDays || day_count < -kMaxDays) return {};
  const year_month_day ymd{sys_days{days{day_count}}};
  if (!ymd.ok()) return {};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

using Known = std::vector<std::pair<std::string, std::int64_t>>;

// Ties the aim reports of earlier recordings, which no longer wait for their clips, to the
// matches they recorded.
void link_aim_reports(UiState& ui, const State& s, const Known& known) {
  const std::filesystem::path data = data_dir();
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(data / "aim", ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name.size() <= 5 || !name.ends_with(".json")) continue;
    if (name.substr(0, name.size() - 5).find('.') != std::string::npos) continue;
    files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());

  AimLinks& aim = *sync_services().aim;
  for (const auto& file : files) {
    if (aim.has_match_link(data, file.stem().string())) continue;
    auto report = aim.read_aim_report(file);
    if (!report || !report->started_at_ms || !report->readable || report->match_id) continue;
    bool pending = std::any_of(s.pendingClips.begin(), s.pendingClips.end(), [&](const Pending& p) {
      return std::filesystem::path(p.file).filename().string() == report->recording_file;
    });
    if (pending) continue;
    const std::int64_t start = *report->started_at_ms;
    const std::int64_t end = start + report->duration_ms;
    auto match_id = find_recording_near(known, start, end);
    if (!match_id) continue;
    auto reply = fetch_highlights(*match_id, "standard");
    if (!reply) continue;
    std::int64_t game_zero = end - start - 32'000;
    if (auto d = read_highlights(*reply).reported_duration_ms) game_zero -= *d;
    aim.save_match_link(data, report->recording_file, *match_id, game_zero, true);
    ui.log_line(
        "Film: matched an earlier recording to its match, so its fights can be set beside Riot's "
        "record.");
  }
}


// One run of the pass: what it read and what it changed so far. Each step below is one stage of
// the pass; run_sync_pass strings them together.
class SyncPass {
 public:
  SyncPass(UiState& ui, const RiotCall& riot, std::string_view puuid,
           const std::vector<HistoryEntry>& history)
      : ui_(ui),
        riot_(riot),
        puuid_(puuid),
        history_(history),
        loaded_(load_state()),
        s_(loaded_),
        synced(s_.synced) {}

  // Cuts the clips still owed to pending recordings of matches synced earlier, and ties aim
  // reports of earlier recordings to their matches.
  void settle_earlier_recordings() {
    Known known;
    for (const auto& e : history_)
      if (e.start_ms > 0 && synced.contains(e.match_id))
        known.emplace_back(e.match_id, e.start_ms);
    if (known.empty()) return;
    std::vector<std::string> owed;
    for (const auto& p : s_.pendingClips)
      if (auto id = find_recording_near(known, p.started_at_ms, p.stopped_at_ms))
        owed.push_back(std::move(*id));
    for (const auto& id : owed) (void)cut_match_highlights(ui_, s_, id);
    link_aim_reports(ui_, s_, known);
  }

  struct Checked {
    std::vector<std::string> unknown;
    std::optional<std::int64_t> stored;  // the service's count, from its last reply with one
  };
  // Asks the service which of the ids it lacks, 100 at a time; cuts the clips of those it holds.
  // A failed request ends the pass with its error after saving what was done so far.
  Result<Checked> check(const std::vector<std::string>& unseen) {
    Checked out;
    auto log = log_to(ui_);
    for (const auto& slice : slices<std::string>(unseen, 100)) {
      auto reply = check_matches(slice);
      if (!reply) {
        // Clips may have been cut and raw recordings deleted already: keep that on record.
        s_.synced = synced.to_list(history_);
        save();
        return std::unexpected(std::move(reply.error()));
      }
      for (auto& id : keep_match_ids(reply->unknown, log)) out.unknown.push_back(std::move(id));
      for (const auto& id : keep_match_ids(reply->known, log))
        if (cut_match_highlights(ui_, s_, id)) synced.add(id);
      if (reply->stored) out.stored = reply->stored;
    }
    if (out.stored) ui_.set_stored(*out.stored);
    return out;
  }

  // The ends without downloads: older matches offered again, the settings saved, "Up to date.".
  Result<void> end_up_to_date(std::optional<std::int64_t> stored, bool checked) {
    offer_resyncs(ui_, riot_, history_, s_);
    if (checked) {
      s_.synced = synced.to_list(history_);
      s_.lastStored = stored;
    }
    save();
    ui_.record_sync_done(0, std::string(kUpToDate));
    return {};
  }

  // Fetches the details of the first 25 unknown matches; those the filter refuses need no
  // further work.
  Downloads download(const std::vector<std::string>& unknown) {
    const std::size_t n = unknown.size();
    const std::size_t batch = std::min<std::size_t>(n, kDownloadsPerPass);
    ui_.set_remaining(static_cast<std::int64_t>(n));
    ui_.set_status(UiStatus::Syncing, fmt::format("Downloading {} of {} remaining.", batch, n));
    Downloads got = download_matches(riot_, std::span(unknown).first(batch));
    for (const auto& id : got.refused) synced.add(id);
    if (got.rate_limited) ui_.log_line(std::string(kRateLimited));
    return got;
  }

  // The player's agent and rank, from the newest match downloaded.
  void take_agent_and_rank(const std::vector<Json>& kept) {
    if (kept.empty()) return;
    const Json* players = array_at(kept.front(), {"players"});
    if (!players) return;
    for (const auto& p : *players) {
      if (string_at(p, {"puuid"}) != puuid_) continue;
      if (auto agent = string_at(p, {"characterId"})) {
        ui_.set_agent(*agent);
        s_.lastAgent = *agent;
      }
      if (auto tier = int_at(p, {"competitiveTier"}); tier && *tier >= 1) {
        ui_.set_tier(*tier);
        s_.lastTier = *tier;
      }
      return;
    }
  }

  // Sends the matches to the service, 5 a request, and cuts the clips of those it holds; the
  // number it stored. A failed request ends the uploads.
  std::int64_t upload(const std::vector<Json>& kept) {
    std::int64_t stored_now = 0;
    for (const auto& slice : slices<Json>(kept, 5)) {
      auto reply = upload_matches(slice);
      if (!reply) {
        ui_.log_line("Upload failed: " + reply.error().message());
        break;
      }
      const Json* results = array_at(*reply, {"results"});
      if (!results) continue;
      for (const auto& r : *results) {
        if (!r.is_object()) continue;
        std::string id = string_at(r, {"matchId"}).value_or("");
        std::string reason = string_at(r, {"reason"}).value_or("");
        bool is_stored = is_true_at(r, {"stored"});
        bool held = reason.starts_with("duplicate") || reason.starts_with("corroborated") ||
                    reason.starts_with("disagreement_flagged");
        if (!is_stored && !held) continue;
        if (is_stored) ++stored_now;
        if (!is_match_id(id)) {
          (void)keep_match_ids(std::span(&id, 1), log_to(ui_));
          continue;
        }
        if (cut_match_highlights(ui_, s_, id)) synced.add(id);
      }
    }
    return stored_now;
  }

  // The names of everyone met in the downloaded matches; failures are dropped.
  void send_names(const std::vector<Json>& kept) {
    auto puuids = player_puuids(kept);
    if (puuids.empty()) return;
    auto names = resolve_names(riot_.auth, riot_.client_version, riot_.shard, puuids);
    if (!names) return;
    Json entries = name_entries(*names);
    if (!entries.empty()) (void)post_names(entries);
  }

  // Saves the pass and reports how many matches a later pass still has to fetch: the unknown
  // ones not downloaded now, less those the pass itself refused (they are synced already).
  Result<void> finish(std::size_t unknown, const Downloads& got, std::int64_t stored_now) {
    s_.synced = synced.to_list(history_);
    std::int64_t shown = ui_.read().stored.value_or(0);
    s_.lastStored = shown + stored_now;
    save();
    ui_.add_stored(stored_now);
    const std::size_t done = got.kept.size() + got.refused.size();
    const std::size_t left = unknown > done ? unknown - done : 0;
    ui_.record_sync_done(static_cast<std::int64_t>(left),
                         left > 0 ? "More matches still to download." : std::string(kUpToDate));
    return {};
  }

 private:
  // Saves the pass's own changes to the settings, under the settings lock, over whatever other
  // writers stored meanwhile.
  void save() {
    update_state([&](State& now) { apply_sync_changes(now, loaded_, s_); });
  }

  UiState& ui_;
  const RiotCall& riot_;
  std::string puuid_;
  const std::vector<HistoryEntry>& history_;
  const State loaded_;
  State s_;

 public:
  // The ids that need no further work; made from the loaded settings, so declared after them.
  SyncedSet synced;
};

}  // namespace

std::optional<HistoryEntry> history_entry(const Json& item) {
  auto id = string_at(item, {"MatchID"});
  if (!id) id = string_at(item, {"matchId"});
  if (!id) return std::nullopt;
  // An integer beyond the signed range counts as no time.
  auto start = int_at(item, {"GameStartTime"});
  if (!start) start = int_at(item, {"gameStartTime"});
  return HistoryEntry{std::move(*id), start.value_or(0)};
}

SyncedSet::SyncedSet(const std::vector<std::string>& stored) {
  for (const auto& id : stored) add(id);
}

void SyncedSet::add(const std::string& id) {
  if (ids_.insert(id).second) order_.push_back(id);
}

std::vector<std::string> SyncedSet::to_list(std::span<const HistoryEntry> history) const {
  std::unordered_set<std::string> in_history;
  for (const auto& e : history) in_history.insert(e.match_id);
  std::vector<std::string> out;
  for (const auto& id : order_)
    if (!in_history.contains(id)) out.push_back(id);
  std::unordered_set<std::string> placed;
  for (auto it = history.rbegin(); it != history.rend(); ++it)
    if (ids_.contains(it->match_id) && placed.insert(it->match_id).second)
      out.push_back(it->match_id);
  if (out.size() > kKeep) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(kKeep));
  return out;
}

std::vector<std::string> unseen_match_ids(std::span<const HistoryEntry> history,
                                          const SyncedSet& synced) {
  std::vector<std::string> out;
  for (const auto& e : history)
    if (!synced.contains(e.match_id)) out.push_back(e.match_id);
  return out;
}

std::vector<std::string> player_puuids(std::span<const Json> matches) {
  std::vector<std::string> out;
  for (const auto& m : matches)
    if (const Json* players = array_at(m, {"players"}))
      for (const auto& p : *players)
        if (auto id = string_at(p, {"puuid"})) out.push_back(std::move(*id));
  return out;
}

Json name_entries(const std::map<std::string, ResolvedName>& names) {
  Json out = Json::array();
  for (const auto& [puuid, n] : names)
    out.push_back({{"puuid", n.puuid}, {"gameName", n.game_name}, {"tagLine", n.tag_line}});
  return out;
}

void apply_sync_changes(State& now, const State& before, const State& after) {
  auto take = [](auto& dest, const auto& was, const auto& is) {
    if (is != was) dest = is;
  };
  take(now.synced, before.synced, after.synced);
  take(now.lastStored, before.lastStored, after.lastStored);
  take(now.lastTier, before.lastTier, after.lastTier);
  take(now.lastAgent, before.lastAgent, after.lastAgent);
  take(now.replayAsked, before.replayAsked, after.replayAsked);
  take(now.patch1306Offered, before.patch1306Offered, after.patch1306Offered);
  take(now.abilityCastsOffered, before.abilityCastsOffered, after.abilityCastsOffered);

  auto find = [](auto& list, const std::string& file) {
    return std::find_if(list.begin(), list.end(), [&](const Pending& p) { return p.file == file; });
  };
  for (const auto& was : before.pendingClips) {
    auto current = find(now.pendingClips, was.file);
    if (current == now.pendingClips.end()) continue;
    auto mine = find(after.pendingClips, was.file);
    if (mine == after.pendingClips.end())
      now.pendingClips.erase(current);
    else if (*mine != was)
      *current = *mine;
  }
}

Result<void> run_sync_pass(UiState& ui, const RiotCall& riot, std::string_view puuid) {
  // 1-2. The history.
  const std::vector<HistoryEntry> history = read_history(ui, riot, puuid);
  if (history.empty()) return {};

  // 3. How far it reaches.
  if (history.back().start_ms > 0)
    ui.log_line(fmt::format("Riot's history reaches back to {} ({} matches).",
                            utc_date(history.back().start_ms), history.size()));
  SyncPass pass(ui, riot, puuid, history);

  // 4-5. Clips still owed for matches synced earlier, and aim reports without a match link.
  pass.settle_earlier_recordings();

  // 6. What the service may lack.
  const std::vector<std::string> unseen = unseen_match_ids(history, pass.synced);
  if (unseen.empty()) return pass.end_up_to_date(std::nullopt, false);

  // 7. Ask the service, 100 ids at a time.
  auto check = pass.check(unseen);
  if (!check) return std::unexpected(std::move(check.error()));

  // 8. Nothing to download.
  if (check->unknown.empty()) return pass.end_up_to_date(check->stored, true);

  // 9-12. Download at most 25 of them, store them, and name the players met.
  Downloads got = pass.download(check->unknown);
  pass.take_agent_and_rank(got.kept);
  const std::int64_t stored_now = pass.upload(got.kept);
  pass.send_names(got.kept);

  // 13. Finish.
  return pass.finish(check->unknown.size(), got, stored_now);
}

}  // namespace brenx
