#pragma once
// What the tests of the sync pass, the clip cutting and the full round share: the fake maker's
// service (with a stored session), Riot's remote services, the fake clock, the UI state, and
// fakes of the later subsystems that the sync calls (clip cutter, aim store, storage cap, replay
// sender), each of which records what it was asked.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <set>

#include "app/busy.hpp"
#include "app/ui_state.hpp"
#include "kit/service_fixture.hpp"
#include "kit/fake_clock.hpp"
#include "kit/fake_riot.hpp"
#include "kit/match_details.hpp"
#include "sync/services.hpp"
#include "sync/sync_pass.hpp"

namespace brenx::test {

// The recorder as the clip cutting sees it.
class FakeCapture final : public CaptureTools {
 public:
  bool has_tools = true;
  CaptureFacts facts{};
  std::optional<ClipTools> ffmpeg_and_encoder() override {
    if (!has_tools) return std::nullopt;
    return ClipTools{"/usr/bin/ffmpeg", "libx264", false};
  }
  CaptureFacts capture_facts() override { return facts; }
};

// The clip library as the clip cutting sees it.
class FakeClips final : public ClipCutter {
 public:
  struct Cut {
    std::filesystem::path recording;
    std::int64_t start_ms = 0;
    std::int64_t length_ms = 0;
    std::filesystem::path out;
    std::int64_t clip_work = 0;  // clip_work_count while it ran
  };

  std::optional<std::int64_t> probed_ms;
  // Answers of cut_clip in turn; once used up, every cut makes a 4096-byte clip.
  std::deque<Result<std::optional<std::uint64_t>>> cut_answers;
  std::map<std::string, ClipFacts> sidecars;  // by clip path
  std::function<void()> on_cut;               // runs inside each cut

  std::vector<Cut> cuts;
  std::vector<ClipFacts> written;  // new sidecars
  std::vector<ClipFacts> updated;  // hot-key sidecars changed
  std::vector<std::vector<ClipFacts>> refined;
  std::vector<std::pair<std::string, std::string>> removed;  // recording, reason
  std::vector<std::vector<std::filesystem::path>> pruned;    // the spared recordings per call
  int sweeps = 0;
  std::filesystem::path swept;   // the clips folder of the last sweep
  std::uint64_t sweep_frees = 0;  // what each sweep answers

  std::optional<std::int64_t> probe_duration_ms(const std::filesystem::path&,
                                                const std::filesystem::path&) override {
    return probed_ms;
  }
  std::optional<AudioTrack> recording_audio_track(const Pending&) override { return std::nullopt; }
  Result<std::optional<std::uint64_t>> cut_clip(const ClipTools&,
                                                const std::filesystem::path& recording,
                                                const std::optional<AudioTrack>&,
                                                std::int64_t start_ms, std::int64_t length_ms,
                                                const std::filesystem::path& out) override {
    cuts.push_back({recording, start_ms, length_ms, out, clip_work_count().load()});
    if (on_cut) on_cut();
    if (cut_answers.empty()) return std::optional<std::uint64_t>(4096);
    // Moved straight into the answer (a named copy trips g++ 12's maybe-uninitialized check on
    // std::expected), and taken off the list once it has been.
    struct Next {
      std::deque<Result<std::optional<std::uint64_t>>>& answers;
      ~Next() { answers.pop_front(); }
    } next{cut_answers};
    return std::move(cut_answers.front());
  }
  std::optional<ClipFacts> read_clip_meta(const std::filesystem::path& clip) override {
    auto it = sidecars.find(clip.string());
    if (it == sidecars.end()) return std::nullopt;
    return it->second;
  }
  void write_new_clip_meta(const ClipFacts& c) override {
    written.push_back(c);
    sidecars[c.file] = c;
  }
  void update_clip_meta(const ClipFacts& c) override {
    updated.push_back(c);
    sidecars[c.file] = c;
  }
  void refine_kill_times_and_log(UiState&, const std::filesystem::path&,
                                 const std::vector<ClipFacts>& clips) override {
    refined.push_back(clips);
  }
  std::string remove_match_recording(const std::filesystem::path& recording,
                                     std::string_view reason) override {
    removed.emplace_back(recording.string(), std::string(reason));
    return "Removed the match recording (1 MB) — " + std::string(reason) + ".";
  }
  std::uint64_t prune_raw_recordings(const std::filesystem::path&, std::size_t keep,
                                     std::span<const std::filesystem::path> spare) override {
    EXPECT_EQ(keep, 2u);
    pruned.emplace_back(spare.begin(), spare.end());
    return 0;
  }
  std::uint64_t sweep_orphan_audio(const std::filesystem::path& clips_dir) override {
    ++sweeps;
    swept = clips_dir;
    return sweep_frees;
  }
};

class FakeAim final : public AimLinks {
 public:
  struct Link {
    std::string recording;
    std::string match_id;
    std::int64_t game_zero_ms = 0;
    bool estimated = false;
    bool operator==(const Link&) const = default;
  };
  std::map<std::string, AimReportFacts> reports;  // by file name
  std::vector<Link> links;

  std::optional<AimReportFacts> read_aim_report(const std::filesystem::path& file) override {
    auto it = reports.find(file.filename().string());
    if (it == reports.end()) return std::nullopt;
    return it->second;
  }
  void save_match_link(const std::filesystem::path&, std::string_view recording,
                       std::string_view match_id, std::int64_t game_zero_ms,
                       bool estimated) override {
    links.push_back({std::string(recording), std::string(match_id), game_zero_ms, estimated});
  }
  // Linked when the test wrote "{stem}.match.json" into the aim folder.
  bool has_match_link(const std::filesystem::path& data, std::string_view recording) override {
    std::error_code ec;
    return std::filesystem::exists(
        data / "aim" / (std::filesystem::path(recording).stem().string() + ".match.json"), ec);
  }
};

class FakeCap final : public StorageCap {
 public:
  std::vector<std::uint64_t> caps;
  void enforce_storage_cap(const std::filesystem::path&, std::uint64_t cap_bytes) override {
    caps.push_back(cap_bytes);
  }
  std::uint64_t film_folder_bytes(const std::filesystem::path&) override { return 0; }
};

class FakeReplays final : public ReplaySender {
 public:
  std::string builds = "11.0,12.0";
  std::vector<ReplayFile> files;
  std::deque<ReplayOutcome> outcomes;  // in turn; once used up, every replay is sent
  std::vector<std::pair<std::string, std::string>> sent;  // match id, puuid

  std::string known_replay_builds() override { return builds; }
  std::vector<ReplayFile> list_replays() override { return files; }
  ReplayOutcome upload_replay_tracks(UiState&, std::string_view match_id, const ReplayFile&,
                                     std::string_view puuid,
                                     const std::function<void(const std::string&)>&) override {
    sent.emplace_back(std::string(match_id), std::string(puuid));
    if (outcomes.empty()) return {ReplayOutcome::Kind::Sent, 10, 4200, ""};
    auto out = outcomes.front();
    outcomes.pop_front();
    return out;
  }
};

// A pending recording of that file from `start_ms` to `stop_ms`.
Pending pending_at(std::string file, std::int64_t start_ms, std::int64_t stop_ms);

// A match id made from a number: "00000000-0000-4000-8000-{n as 12 hex digits}".
std::string match_id(int n);

class SyncTest : public ServiceTest {
 protected:
  static constexpr const char* kPuuid = "9f1c2d3e-4b5a-4c6d-8e7f-001122334455";

  SyncTest();
  ~SyncTest() override;

  RiotCall riot_call() const;
  // The UI log without the time of day.
  std::vector<std::string> logs() const;
  bool logged(std::string_view line) const;

  // The player's history, newest first, one match every hour back from `newest_ms`.
  std::vector<HistoryMatch> history(int first, int count, std::int64_t newest_ms = kNow) const;
  // A complete match of the player (Riot's details) under that id.
  Json match_details(const std::string& id, std::uint64_t seed = 1) const;
  void serve_matches(std::span<const HistoryMatch> matches);

  // The fake service: which matches it holds, and what its endpoints answered.
  std::set<std::string> held;
  std::optional<std::int64_t> held_count;
  std::map<std::string, Json> highlights;  // by match id
  std::vector<Json> bodies(const std::string& path) const;

  static constexpr std::int64_t kNow = 1'750'000'000'000;
  FakeRiotServices riot;
  FakeClock clock{kNow};
  ScopedClock scoped{clock};
  UiState ui;
  std::shared_ptr<FakeCapture> capture = std::make_shared<FakeCapture>();
  std::shared_ptr<FakeClips> clips = std::make_shared<FakeClips>();
  std::shared_ptr<FakeAim> aim = std::make_shared<FakeAim>();
  std::shared_ptr<FakeCap> cap = std::make_shared<FakeCap>();
  std::shared_ptr<FakeReplays> replays = std::make_shared<FakeReplays>();
};

}  // namespace brenx::test
