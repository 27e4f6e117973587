/*
 * Builds the ordered JSON object that describes the UI at one moment, and works out the display
 * mode it includes. snapshot() asks display_mode(), which answers from a small locked cache or
 * goes on to read_display_mode(); that picks one settings file by folder time and hands its text
 * to a line scanner. A step that finds nothing passes on an empty optional, so a missing game
 * folder never makes the snapshot fail.
 */
#include "app/snapshot.hpp"

#include <filesystem>
#include <mutex>
#include <string_view>

#include "app/paths.hpp"
#include "app/ui_state.hpp"
#include "common/clock.hpp"
#include "common/files.hpp"
#include "common/text.hpp"

namespace brenx {

namespace {

// Scans the whole text rather than stopping at the first match, so the last usable line wins:
// values 0, 2 and 7 on three such lines give "windowed", because 7 is ignored and 2 stays.
std::optional<std::string> mode_from_settings(std::string_view text) {
  constexpr std::string_view key = "FullscreenMode=";
  std::optional<char> digit;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = trim_space(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    // The key must open the trimmed line, so a longer key that merely ends in the same words is
    // passed over.
    if (!line.starts_with(key)) continue;
    std::string_view rest = trim_space(line.substr(key.size()));
    if (rest == "0" || rest == "1" || rest == "2") digit = rest[0];
  }
  if (!digit) return std::nullopt;
  switch (*digit) {
    case '0': return "fullscreen";
    case '1': return "windowed-fullscreen";
    // Only 2 can arrive here, since the scan stores no digit but 0, 1 or 2.
    default: return "windowed";
  }
}

// The time is separate from the value because an empty value is a result too: "read, nothing
// found" is cached like a mode. `mu` guards both fields.
struct DisplayModeCache {
  std::mutex mu;
  std::optional<std::int64_t> read_at_mono_ms;
  std::optional<std::string> value;
};

DisplayModeCache& display_mode_cache() {
  static DisplayModeCache c;
  return c;
}

}  // namespace

std::optional<std::string> read_display_mode() {
  fs::path local = local_app_data_dir();
  if (local.empty()) return std::nullopt;
  fs::path config = local / "VALORANT/Saved/Config";
  std::error_code ec;
  fs::directory_iterator it(config, ec);
  if (ec) return std::nullopt;
  std::optional<fs::path> best;
  fs::file_time_type best_time{};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    // Errors on a single entry go to their own code, so one unreadable folder is skipped without
    // ending the search.
    std::error_code e2;
    if (!entry.is_directory(e2)) continue;
    fs::path ini = entry.path() / "Windows/GameUserSettings.ini";
    if (!fs::is_regular_file(ini, e2)) continue;
    // The age compared is that of the account folder, not of the ini file inside it. On equal
    // times the folder met first stays.
    auto t = entry.last_write_time(e2);
    if (e2) continue;
    if (!best || t > best_time) {
      best = ini;
      best_time = t;
    }
  }
  if (!best) return std::nullopt;
  auto text = read_file(*best);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return mode_from_settings(*text);
}

// The lock is held during the file reading as well, so callers arriving together wait for one
// reading and share it.
std::optional<std::string> display_mode() {
  DisplayModeCache& c = display_mode_cache();
  std::lock_guard l(c.mu);
  std::int64_t now = clock().mono_ms();
  if (c.read_at_mono_ms) {
    // Whole seconds are compared: an age of 4999 ms gives 4 and uses the cache, 5000 ms gives 5
    // and reads again.
    std::int64_t age_ms = now - *c.read_at_mono_ms;
    // A reading from "the future" comes from another clock (a test's); it is not trusted.
    if (age_ms >= 0 && age_ms / 1000 < 5) return c.value;
  }
  c.value = read_display_mode();
  c.read_at_mono_ms = now;
  return c.value;
}

void reset_display_mode_cache() {
  DisplayModeCache& c = display_mode_cache();
  std::lock_guard l(c.mu);
  c.read_at_mono_ms.reset();
  c.value.reset();
}

OJson snapshot(const UiState& ui) {
  // Done before the UI state is read, so a slow disk does not make the fields below older than
  // they need be.
  std::optional<std::string> mode = display_mode();
  std::int64_t now = now_ms();
  UiInner in = ui.read();
  std::optional<std::string> toast;
  // The end time is exclusive: with until_ms 10000 the toast is sent at 9999 and gone at 10000.
  if (in.toast && now < in.toast->until_ms) toast = in.toast->text;

  // Keys come out in the order they are assigned here, so moving a line changes the reply. Fields
  // of `in` come from one reading, while the switches loaded from `ui` are each read at their own
  // line.
  OJson o = OJson::object();
  o["status"] = std::string(status_text(in.status.value_or(UiStatus::Starting)));
  o["detail"] = in.detail;
  o["brenx_user"] = opt_json(in.brenx_user);
  o["riot_id"] = opt_json(in.riot_id);
  o["tier"] = opt_json(in.tier);
  o["agent"] = opt_json(in.agent);
  o["stored"] = opt_json(in.stored);
  o["remaining"] = opt_json(in.remaining);
  o["career_games"] = opt_json(in.career_games);
  o["last_sync"] = opt_json(in.last_sync);
  o["game"] = opt_json(in.game.game);
  o["game_state"] = opt_json(in.game.game_state);
  o["game_map"] = opt_json(in.game.game_map);
  o["game_queue"] = opt_json(in.game.game_queue);
  o["game_since"] = opt_json(in.game.game_since);
  o["shard"] = opt_json(in.shard);
  o["auto_sync"] = ui.auto_sync.load();
  o["autostart"] = ui.autostart.load();
  o["api"] = site_url();
  o["device_name"] = opt_json(in.device_name);
  o["last_match"] = opt_json(in.last_match);
  o["roster"] = opt_json(in.roster);
  o["account"] = opt_json(in.account);
  o["ask"] = opt_json(in.ask);
  o["ask_meta"] = opt_json(in.ask_meta);
  o["error"] = opt_json(in.error);
  OJson log = OJson::array();
  for (const auto& line : in.log) log.push_back(line);
  o["log"] = std::move(log);
  o["overlay"] = ui.overlay.load();
  o["popout_auto"] = ui.popout_auto.load();
  o["auto_replays"] = ui.auto_replays.load();
  o["hide_history_names"] = ui.hide_history_names.load();
  o["display_mode"] = opt_json(mode);
  o["record_audio"] = ui.record_audio.load();
  o["toast"] = opt_json(toast);
  o["posting"] = opt_json(in.posting);
  return o;
}

}  // namespace brenx
