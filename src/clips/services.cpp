/*
 * Fits the clip library's free functions to the ClipCutter interface through which the sync cuts
 * clips. install_clip_services puts a LibraryCutter into sync_services().clips; the cutter holds
 * no state, and its calls go on to functions of namespace brenx. The sidecar calls also convert:
 * clip_facts narrows a record to the fields the cutting owns, and apply_facts copies those fields
 * back into a new or an existing record.
 */
#include "clips/services.hpp"

#include "clips/cut.hpp"
#include "clips/raw.hpp"

namespace brenx {

namespace fs = std::filesystem;

namespace {

// Copies the fields the clip cutting owns; the user's marks and the kill-feed findings stay.
void apply_facts(ClipMeta& m, const ClipFacts& f) {
  // These fifteen fields must match those clip_facts reads: one left out here would keep its old
  // value in an update and its default in a new record.
  m.file = f.file;
  m.kind = f.kind;
  m.label = f.label;
  m.round = f.round;
  m.map = f.map;
  m.agent = f.agent;
  m.queue = f.queue;
  m.match_id = f.match_id;
  m.created_ms = f.created_ms;
  m.duration_ms = f.duration_ms;
  m.bytes = f.bytes;
  m.score = f.score;
  m.kills = f.kills;
  m.kills_exact = f.kills_exact;
  m.heads = f.heads;
}

class LibraryCutter final : public ClipCutter {
 public:
  std::optional<std::int64_t> probe_duration_ms(const fs::path& ffmpeg,
                                                const fs::path& media) override {
    // The brenx:: is needed: the bare name would find this member first, and it would call itself
    // without end.
    return brenx::probe_duration_ms(ffmpeg, media);
  }
  std::optional<AudioTrack> recording_audio_track(const Pending& recording) override {
    return brenx::recording_audio_track(recording);
  }
  Result<std::optional<std::uint64_t>> cut_clip(const ClipTools& tools, const fs::path& recording,
                                                const std::optional<AudioTrack>& audio,
                                                std::int64_t start_ms, std::int64_t length_ms,
                                                const fs::path& out) override {
    return brenx::cut_clip(tools.ffmpeg, tools.codec, tools.hardware, recording, audio, start_ms,
                           length_ms, out);
  }
  std::optional<ClipFacts> read_clip_meta(const fs::path& clip) override {
    auto m = brenx::read_clip_meta(clip);
    if (!m) return std::nullopt;
    return clip_facts(*m);
  }
  // The record written has the fields outside ClipFacts at their defaults, such as `kept` false
  // and no marks.
  void write_new_clip_meta(const ClipFacts& clip) override {
    (void)write_clip_meta(clip_meta_of(clip));
  }
  // The sidecar is found by clip.file; without a readable one nothing is written.
  void update_clip_meta(const ClipFacts& clip) override {
    (void)brenx::update_clip_meta(clip.file, [&](ClipMeta& m) { apply_facts(m, clip); });
  }
  // TODO: the kill-feed refinement fills this in; until then kill times stay as the service
  // gave them.
  void refine_kill_times_and_log(UiState&, const fs::path&, const std::vector<ClipFacts>&) override {
  }
  std::string remove_match_recording(const fs::path& recording,
                                     std::string_view reason) override {
    return brenx::remove_match_recording(recording, reason);
  }
  std::uint64_t prune_raw_recordings(const fs::path& clips_dir, std::size_t keep,
                                     std::span<const fs::path> spare) override {
    return brenx::prune_raw_recordings(clips_dir, keep, spare);
  }
  std::uint64_t sweep_orphan_audio(const fs::path& clips_dir) override {
    return brenx::sweep_orphan_audio(clips_dir);
  }
};

}  // namespace

ClipFacts clip_facts(const ClipMeta& m) {
  // Filled by position, so values of like type, such as kind and label, would swap unnoticed if
  // the order changed.
  return {m.file,       m.kind,     m.label, m.round,       m.map,   m.agent,
          m.queue,      m.match_id, m.created_ms, m.duration_ms, m.bytes, m.score,
          m.kills,      m.kills_exact, m.heads};
}

ClipMeta clip_meta_of(const ClipFacts& facts) {
  ClipMeta m;
  apply_facts(m, facts);
  return m;
}

std::shared_ptr<ClipCutter> clip_library_cutter() { return std::make_shared<LibraryCutter>(); }

// Assigned without a lock, so it must run before another thread uses the sync's services.
void install_clip_services() { sync_services().clips = clip_library_cutter(); }

}  // namespace brenx
