#pragma once
// The Film job: one thread "film" that, every 15 s on the program's clock, works through the
// matches the aim job entered in Film. The cut pass cuts each entry not yet cut, or ends it for
// good when its report or recording is gone or its cuts failed three times (tries spaced 15 s,
// 2 minutes and 10 minutes apart); ending it hands the recording back (deleted unless recordings
// are kept, or kept for the recordings' own storage rule when the cuts failed). Cut entries then get their seen images
// and previews, once per key and run. A cycle that ended a cut or made a preview keeps the
// stored data under the storage cap (film/cap.hpp); every cycle with entries ends with the
// exchange of facts and reviews with the service (film/exchange.hpp).
//
// The cutting, the seen images and the previews are reached through the services below, whose
// defaults run ffmpeg; tests install fakes and put the defaults back.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/records.hpp"
#include "common/json.hpp"
#include "film/store.hpp"

namespace brenx::film {

inline constexpr std::int64_t kFilmCycleMs = 15000;
inline constexpr std::uint32_t kMaxCutAttempts = 3;

// The ffmpeg tool set of the cutting: the program, its encoder (a -c:v value) and whether that
// encoder is a hardware one.
struct FilmTool {
  std::string ffmpeg;
  std::string codec;
  bool hardware = false;
};

// How the cutting of one entry ended.
struct CutOutcome {
  enum class End { Aborted, Failed, Done };
  End end = End::Aborted;
  // With Done: the lost and won fights whose clip file exists.
  int lost = 0;
  int won = 0;
  // With Failed: a cut was stopped because ffmpeg worked on without getting anywhere.
  bool spun = false;
};

struct FilmJobServices {
  // Cuts the entry's fights from its recording; stops before the next fight when a match
  // starts (Aborted). Default: cut_film_entry.
  std::function<CutOutcome(const fs::path& data, const Entry& entry, const Json& report, const FilmTool& tool)>
      cut_entry;
  // One still frame per lost fight at the moment the enemy was first seen. Default:
  // make_seen_images.
  std::function<void(const fs::path& data, std::string_view key, const Json& report, const FilmTool& tool)>
      make_seen_images;
  // The match's fight previews; gives how many were made. Default: make_fight_previews.
  std::function<int(const fs::path& data, std::string_view key, const Json& report, const FilmTool& tool)>
      make_previews;
};
FilmJobServices& film_job_services();
void reset_film_job_services();

// The keys whose seen images, and whose previews, were attempted in this run of the program:
// each is attempted at most once per run, whether it succeeds or not. A claim adds the key and
// answers whether it was not listed yet. Take them after film_lock, never before it; the two
// lists are never held together.
bool claim_seen_images(std::string_view key);
bool claim_previews(std::string_view key);
// The aim job read the match again: its seen images and previews are attempted again.
void forget_film_work(std::string_view key);
// A new review arrived: the match's previews are attempted again.
void forget_previews(std::string_view key);

// What the job needs of the program: the log, and the ffmpeg tool set (none without ffmpeg or a
// working encoder).
struct FilmJobIo {
  std::function<void(std::string_view line)> log;
  std::function<std::optional<FilmTool>()> ffmpeg;
};

// "1 {word}" for one, else "{n} {word}s".
std::string count_phrase(std::int64_t n, std::string_view word);

// The wait after an entry's `failed`-th failed cut (1, 2, 3 or more): 15 s, 2 minutes, then 10
// minutes before the entry is given up, so that the three attempts span more than ten minutes.
std::int64_t cut_retry_ms(std::uint32_t failed);

// Ends the cutting of one entry: under the store lock, marks it cut and, when `delete_released`,
// Film holds its recording and recordings are not kept, deletes the recording (only inside the
// data folder) and, when one was removed, adds the removal to the message. None, and nothing
// written, when the entry is gone (the user deleted the match).
std::optional<std::string> finish_film_cut(const fs::path& data, std::string_view key, std::string message,
                                           bool delete_released = true);

// One cycle, without the wait before it.
void film_cycle(const FilmJobIo& io);
// The thread's body: the lowest priority, then forever a 15 s wait and a cycle. Returns only
// when `stop` says so (tests); the program's thread never stops.
void run_film_worker(const FilmJobIo& io, const std::function<bool()>& stop = {});

// The ffmpeg tool set over the capture handle that start_film_worker keeps (the first one kept
// stays); none before it did.
std::optional<FilmTool> film_ffmpeg();

// At start-up: keeps the capture handle, reads the keep-raw setting, makes the Film folder, lets
// the pages load media from it, and starts the thread "film".
void start_film_worker(const App& app, ShellApi& shell);

}  // namespace brenx::film
