#include "sync/services.hpp"

#include "common/text.hpp"
#include "sync/riot_remote.hpp"

namespace brenx {

namespace {

// A program without a recorder: no ffmpeg, so nothing is ever cut.
class NoCapture final : public CaptureTools {
 public:
  std::optional<ClipTools> ffmpeg_and_encoder() override { return std::nullopt; }
  CaptureFacts capture_facts() override { return {}; }
};

// A program without a clip library.
class NoClips final : public ClipCutter {
 public:
  std::optional<std::int64_t> probe_duration_ms(const std::filesystem::path&,
                                                const std::filesystem::path&) override {
    return std::nullopt;
  }
  std::optional<AudioTrack> recording_audio_track(const Pending&) override { return std::nullopt; }
  Result<std::optional<std::uint64_t>> cut_clip(const ClipTools&, const std::filesystem::path&,
                                                const std::optional<AudioTrack>&, std::int64_t,
                                                std::int64_t,
                                                const std::filesystem::path&) override {
    // Cutting is the one operation here that reports an error; the other methods answer quietly
    // with none, zero or a text.
    return fail("clips cannot be cut in this build");
  }
  std::optional<ClipFacts> read_clip_meta(const std::filesystem::path&) override {
    return std::nullopt;
  }
  void write_new_clip_meta(const ClipFacts&) override {}
  void update_clip_meta(const ClipFacts&) override {}
  void refine_kill_times_and_log(UiState&, const std::filesystem::path&,
                                 const std::vector<ClipFacts>&) override {}
  std::string remove_match_recording(const std::filesystem::path&, std::string_view) override {
    // Nothing is deleted, and the returned text says so.
    return "Keeping the match recording.";
  }
  std::uint64_t prune_raw_recordings(const std::filesystem::path&, std::size_t,
                                     std::span<const std::filesystem::path>) override {
    return 0;
  }
  std::uint64_t sweep_orphan_audio(const std::filesystem::path&) override { return 0; }
};

class NoAim final : public AimLinks {
 public:
  std::optional<AimReportFacts> read_aim_report(const std::filesystem::path&) override {
    return std::nullopt;
  }
  void save_match_link(const std::filesystem::path&, std::string_view, std::string_view,
                       std::int64_t, bool) override {}
  bool has_match_link(const std::filesystem::path&, std::string_view) override { return false; }
};

class NoCap final : public StorageCap {
 public:
  // Removes nothing, whatever the limit, and the size below is reported as 0 without looking at
  // the folder.
  void enforce_storage_cap(const std::filesystem::path&, std::uint64_t) override {}
  std::uint64_t film_folder_bytes(const std::filesystem::path&) override { return 0; }
};

class NoReplays final : public ReplaySender {
 public:
  std::string known_replay_builds() override { return {}; }
  std::vector<ReplayFile> list_replays() override { return {}; }
  ReplayOutcome upload_replay_tracks(UiState&, std::string_view, const ReplayFile&,
                                     std::string_view,
                                     const std::function<void(const std::string&)>&) override {
    // Only the text is set; the other members keep their defaults. The file is not opened and the
    // callback is never called.
    ReplayOutcome out;
    out.text = "replays cannot be read yet";
    return out;
  }
};

SyncServices stand_ins() {
  // The order is positional and must follow the members of SyncServices.
  return {std::make_shared<NoCapture>(), std::make_shared<NoClips>(), std::make_shared<NoAim>(), std::make_shared<NoCap>(),
          std::make_shared<NoReplays>()};
}

}  // namespace

std::optional<std::string> find_recording_near(
    std::span<const std::pair<std::string, std::int64_t>> entries, std::int64_t start_ms,
    std::int64_t end_ms) {
  // Ten minutes in milliseconds. With start 1,000,000 the window opens at 400,000; both ends are
  // included.
  constexpr std::int64_t kBefore = 600'000;
  const std::pair<std::string, std::int64_t>* best = nullptr;
  for (const auto& e : entries) {
    if (e.second < start_ms - kBefore || e.second > end_ms) continue;
    // The latest time in the window wins, and on a tie the later entry in the list. Entries need
    // not be sorted: for a match from 1,000,000 to 3,000,000, times 900,000 and 500,000 give
    // 900,000.
    if (!best || e.second >= best->second) best = &e;
  }
  if (!best) return std::nullopt;
  return best->first;
}

std::vector<std::pair<std::string, ReplayFile>> replays_by_match(
    std::span<const ReplayFile> replays) {
  std::vector<std::pair<std::string, ReplayFile>> out;
  for (const auto& r : replays) {
    std::string stem = r.path.stem().string();
    if (!is_match_id(stem)) continue;
    // Keys are lower-cased, so look them up in lower case. Input order is kept, and two files with
    // the same id both stay.
    out.emplace_back(ascii_lower(stem), r);
  }
  return out;
}

SyncServices& sync_services() {
  // Built on the first call, once even if several threads arrive together.
  static SyncServices services = stand_ins();
  return services;
}

void reset_sync_services() { sync_services() = stand_ins(); }

}  // namespace brenx
