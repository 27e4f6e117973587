// Adding a library track the PC does not hold: download_track of a 60 MiB track from the
// loopback fake (the link asked of the service, the audio streamed to disk through SHA-256 with
// its progress events, moved into place, the record written) against a plain http::download of
// the same body from the same server (no hashing, no events) in the same run. The counter
// `vs_http_download` is ours over theirs; `progress_events` is the most events one track sent.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "app/paths.hpp"
#include "app/session.hpp"
#include "common/config.hpp"
#include "common/http.hpp"
#include "kit/fake_shell.hpp"
#include "kit/https_server.hpp"
#include "kit/temp_dir.hpp"
#include "platform/protect.hpp"
#include "studio/music_cache.hpp"
#include "studio/music_library.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace music = brenx::studio::music;
using brenx::test::Received;
using brenx::test::Reply;

// Counts the progress events and drops them.
class CountingShell final : public brenx::test::FakeShell {
 public:
  std::atomic<int> events{0};
  void emit(const std::string&, const brenx::Json&) override { ++events; }
};

void BM_MusicDownload(benchmark::State& state) {
  brenx::test::TempDir keys;
  brenx::test::DataDir data;
  brenx::FileKeyStore store(keys / "user.key");
  brenx::set_user_key_store(&store);
  brenx::test::FakeHttpsServer server({"brenx.gg", "media.brenx.gg"});
  brenx::config().site_url = server.origin();
  if (!brenx::save_session({"a1", "r1", "ana", "desk", brenx::site_url()}))
    return state.SkipWithError("the session was not stored");

  std::string body(60u << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 2654435761u) >> 13);
  music::Sha256 sha;
  sha.update(body.data(), body.size());
  const std::string sum = music::hex_digest(*sha.finish());
  const std::string link = server.url("/audio/trk?sig=s", "media.brenx.gg");
  server.on("GET", "/api/music/tracks/trk/download",
            [&](const Received&) { return Reply::json({{"url", link}, {"sha256", sum}}); });
  server.on("GET", "/audio/trk", [&](const Received&) { return Reply::text(body); });

  const auto dest = data.path() / "plain.bin";
  const auto cache = music::music_cache_dir(data.path());
  double ours = 0, theirs = 0;
  int most_events = 0;
  bool first = true;
  for (auto _ : state) {
    std::filesystem::remove(music::track_audio_path(data.path(), "trk"));
    std::filesystem::remove(music::track_record_path(cache, "trk"));
    std::filesystem::remove(dest);
    CountingShell shell;
    double mine = 0, plain = 0;
    // Each leg goes first in turn, so neither always meets a colder cache.
    for (int leg = 0; leg < 2; ++leg) {
      const auto t0 = Clock::now();
      if ((leg == 0) == first) {
        if (!music::download_track(shell, data.path(), "trk", std::nullopt))
          state.SkipWithError("download_track failed");
        mine = std::chrono::duration<double>(Clock::now() - t0).count();
      } else {
        auto r = brenx::http::download({.url = link}, dest, music::kMaxTrackBytes);
        if (!r || !r->ok()) state.SkipWithError("http::download failed");
        plain = std::chrono::duration<double>(Clock::now() - t0).count();
      }
    }
    first = !first;
    state.SetIterationTime(mine);
    ours += mine;
    theirs += plain;
    most_events = std::max(most_events, shell.events.load());
  }
  state.counters["vs_http_download"] = ours / theirs;
  state.counters["progress_events"] = most_events;
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
  brenx::set_user_key_store(nullptr);
}

}  // namespace

BENCHMARK(BM_MusicDownload)->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond);
