#include "film/focus.hpp"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "aim/store/files.hpp"
#include "app/overlay.hpp"
#include "app/paths.hpp"
#include "app/services.hpp"
#include "app/state.hpp"
#include "app/ui_state.hpp"
#include "app/wrappers.hpp"
#include "common/clock.hpp"
#include "common/files.hpp"
#include "common/json_path.hpp"
#include "common/threads.hpp"
#include "film/entries.hpp"
#include "film/facts.hpp"
#include "film/file_memo.hpp"
#include "sync/highlights.hpp"

namespace brenx::film {

namespace {

constexpr std::string_view kReviewSuffix = ".review.json";
constexpr std::int64_t kRebuildAfterSeconds = 19;  // whole seconds: a build every 20 s

std::mutex g_card_mutex;
std::optional<Json> g_card;

// What was made of each review file while it stays the same; files gone are forgotten after
// each build.
struct KeptReview {
  bool usable = false;  // the file read as JSON
  std::int64_t played_ms = 0;
  std::optional<Json> card;
};
FileMemo<std::shared_ptr<const KeptReview>>& kept_reviews() {
  static FileMemo<std::shared_ptr<const KeptReview>> memo;
  return memo;
}

// The first element of the array at the path, when it is an integer.
std::optional<std::int64_t> first_int(const Json& v, std::initializer_list<std::string_view> path) {
  const Json* list = array_at(v, path);
  if (!list || list->empty()) return std::nullopt;
  return int_at(list->front(), {});
}

Json trend_of(const Json& review, const std::string& group) {
  const Json* trend = array_at(review, {"trend"});
  if (!trend) return nullptr;
  for (const Json& t : *trend) {
    if (!t.is_object()) continue;
    if (string_at(t, {"group"}) != group) continue;
    const Json* points = array_at(t, {"points"});
    return points && points->size() >= 2 ? *points : Json(nullptr);
  }
  return nullptr;
}

Json head_of(const Json& review) {
  auto rate = int_at(review, {"match", "placement", "rate"});
  auto at_head = int_at(review, {"match", "placement", "atHeadLevel"});
  auto measured = int_at(review, {"match", "placement", "measured"});
  if (!rate || !at_head || !measured || *measured < 1) return nullptr;
  const Json* small = json_at(review, {"match", "placement", "smallSample"});
  return {{"rate", *rate},
          {"atHeadLevel", *at_head},
          {"measured", *measured},
          {"smallSample", small && small->is_boolean() ? small->get<bool>() : *measured < 5}};
}

// The newest review's card (none when the newest has no usable lead: an older one is not
// tried); the kept files of the folder are brought up to date on the way.
std::optional<Json> newest_card(const fs::path& aim_folder) {
  std::string best_name;
  std::shared_ptr<const KeptReview> best;
  std::error_code ec;
  for (fs::directory_iterator it(aim_folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.ends_with(kReviewSuffix)) continue;
    auto kept = kept_reviews().get(it->path(), [&](const fs::path& path, const FileStamp& stamp) {
      auto k = std::make_shared<KeptReview>();
      if (auto review = read_json_file(path)) {
        ReviewEntry e{name.substr(0, name.size() - kReviewSuffix.size()), std::move(*review), stamp.mtime_ms()};
        k->usable = true;
        k->played_ms = review_played_at(e);
        k->card = focus_card_of(e, k->played_ms);
      }
      return std::shared_ptr<const KeptReview>(std::move(k));
    });
    if (!kept || !*kept || !(*kept)->usable) continue;
    const KeptReview& k = **kept;
    // Names share the suffix, so they order as their keys do.
    if (!best || k.played_ms > best->played_ms || (k.played_ms == best->played_ms && name > best_name)) {
      best = *kept;
      best_name = name;
    }
  }
  kept_reviews().keep_only_asked();
  return best ? best->card : std::nullopt;
}

}  // namespace

std::int64_t review_played_at(const ReviewEntry& e) {
  const Json* played = json_at(e.review, {"match", "playedAt"});
  if (played && played->is_string())
    if (auto ms = parse_rfc3339_ms(played->get_ref<const std::string&>())) return *ms;
  if (auto ms = int_at(e.review, {"match", "playedAt"})) return *ms;
  std::string digits;
  for (char c : e.key)
    if (c >= '0' && c <= '9') digits += c;
  if (digits.size() >= 14) {
    std::string last = digits.substr(digits.size() - 14);
    if (auto ms = local_stamp_ms(last.substr(0, 8) + "-" + last.substr(8))) return *ms;
  }
  return e.file_ms;
}

std::optional<Json> focus_card_of(const ReviewEntry& e, std::int64_t played_ms) {
  const Json* lead = json_at(e.review, {"lead"});
  if (!lead || !lead->is_object()) return std::nullopt;
  auto group = string_at(*lead, {"group"});
  auto label = string_at(*lead, {"label"});
  auto count = int_at(*lead, {"count"});
  auto of = int_at(*lead, {"of"});
  if (!group || !label || !count || !of) return std::nullopt;
  auto life = first_int(*lead, {"examples"});
  if (!life) life = first_int(*lead, {"lives"});
  return Json{{"key", e.key},
              {"playedMs", played_ms},
              {"group", *group},
              {"label", *label},
              {"category", copied(*lead, {"category"})},
              {"fix", copied(*lead, {"fix"})},
              {"count", *count},
              {"of", *of},
              {"life", life ? Json(*life) : Json(nullptr)},
              {"trend", trend_of(e.review, *group)},
              {"map", copied(e.review, {"match", "map"})},
              {"head", head_of(e.review)}};
}

void build_focus_card() {
  std::optional<Json> card;
  if (load_state().aimAnalysis == true) card = newest_card(aim::aim_dir(data_dir()));
  std::lock_guard lock(g_card_mutex);
  g_card = std::move(card);
}

Json focus_card_snapshot() {
  std::lock_guard lock(g_card_mutex);
  return g_card ? *g_card : Json(nullptr);
}

void run_focus_refresher(const std::function<std::optional<std::string>()>& phase,
                         const std::function<bool()>& stop, const std::function<void()>& build,
                         const PhaseWait& wait) {
  std::int64_t last = clock().now_ms() - 20000;
  bool was_pregame = false;
  std::optional<std::string> seen;
  while (!(stop && stop())) {
    if (wait) {
      // Nothing is due before the next build but agent select: a thread that ticked twice a
      // second to learn nothing cost a share of a core on a machine where a wake is dear.
      wait(seen, std::max(kFocusTickMs, last + (kRebuildAfterSeconds + 1) * 1000 - clock().now_ms()));
    } else {
      clock().sleep_ms(kFocusTickMs);
    }
    seen = phase();
    const bool pregame = seen == "pregame";
    const std::int64_t now = clock().now_ms();
    if ((now - last) / 1000 > kRebuildAfterSeconds || (pregame && !was_pregame)) {
      // A failed build must not end the thread: the next one tries again.
      try {
        build();
      } catch (const std::exception&) {
      }
      last = now;
    }
    was_pregame = pregame;
  }
}

void install_focus_services() {
  core_services().focus_card_cached = [] {
    std::lock_guard lock(g_card_mutex);
    return g_card.has_value();
  };
}

void start_focus_worker(const App& app) {
  focus_overlay_switch().store(load_state().focusOverlay != false);
  install_focus_services();
  // Without its thread the program goes on without a focus card, as the overlay and the UI
  // expect when none is held; the log says why.
  (void)start_detached("the focus card", [ui = app.ui] {
    pthread_setname_np(pthread_self(), "brenx-focus");
    run_focus_refresher([ui] { return ui->game_phase().second; }, {}, build_focus_card,
                        [ui](const std::optional<std::string>& seen, std::int64_t ms) {
                          ui->wait_game_phase(seen, ms, {});
                        });
  });
}

void register_focus_commands(Dispatcher& d, const App&) {
  add_sync(d, "focus_current", [] { return focus_card_snapshot(); });
  // It parses every changed review: on the task pool, not on the window's thread.
  add_async(d, "focus_refresh", [] {
    build_focus_card();
    return focus_card_snapshot();
  });
}

}  // namespace brenx::film
