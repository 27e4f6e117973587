#pragma once
// The windows the program keeps for the time around a match, all showing "overlay.html": the
// overlay (a transparent, click-through layer over the primary monitor), three cards (lobby,
// agents, focus) that the page sizes to its content and the user can drag, and the framed lobby
// pop-out. The controller thread "brenx-overlay" follows the game phase every 50 ms (outside a
// match, with nothing shown, it waits for the phase to change instead): it shows and hides the
// overlay and the cards, opens the pop-out when a match phase begins and saves the pop-out's size
// and place once it has settled. The commands popout_open, overlay_reset, overlay_dismiss,
// overlay_move, overlay_fit and set_focus_overlay act on the same records.
//
// Every window operation goes through ShellApi and a failed one leaves the window as it was.
// None of these windows is ever recorded: the shell keeps each out of the game-window capture.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/ipc.hpp"
#include "app/records.hpp"
#include "app/shell_api.hpp"

namespace brenx {

inline constexpr std::string_view kPopoutLabel = "lobby-popout";

// Whether the focus card may appear as an overlay card: on at process start; the focus worker
// sets it from the settings, `set_focus_overlay` changes it.
std::atomic<bool>& focus_overlay_switch();

// The pop-out's last outer position and inner size (physical pixels) and the monotonic
// millisecond of that change.
struct PopoutGeometry {
  std::int32_t x = 0, y = 0, w = 0, h = 0;
  std::int64_t at_ms = 0;
};

// The process-wide overlay records, each behind its own mutex.
class OverlayRecords {
 public:
  void dismiss(std::string_view label);
  bool dismissed(std::string_view label) const;
  void clear_dismissed();

  // Adds a card whose page reported its size; true when it was not there before (a first fit).
  bool add_fitted(std::string_view label);
  bool fitted(std::string_view label) const;

  void set_popout_geometry(PopoutGeometry g);
  bool popout_geometry_pending() const;
  // Hands the recorded geometry to `save` once `settle_ms` have passed since it changed, under
  // the record's lock, and clears it; a geometry that has not settled stays.
  void save_settled_popout_geometry(std::int64_t now_ms, std::int64_t settle_ms,
                                    const std::function<void(const PopoutGeometry&)>& save);

  // The card being dragged and its place when the drag began; held for a whole drag step.
  struct Drag {
    std::string label;
    WindowPoint start;
  };
  std::mutex drag_mu;
  std::optional<Drag> drag;

  // Empties every record (for tests: the records live as long as the process).
  void reset();

 private:
  mutable std::mutex dismissed_mu_, fitted_mu_, popout_mu_;
  std::set<std::string, std::less<>> dismissed_, fitted_;
  std::optional<PopoutGeometry> popout_;
};

OverlayRecords& overlay_records();

// The window settings of the overlay (and cards) and of the pop-out.
WindowConfig overlay_window_config(std::string_view label, std::string_view page);
WindowConfig popout_window_config(bool focus);

// One overlay-style window, made hidden and kept out of the capture; or the shell's error.
Result<void> build_overlay_window(ShellApi& shell, std::string_view label, std::string_view page);

// Makes the overlay (click-through, over the primary monitor) and the three cards, hidden,
// stopping at the first window that cannot be made.
Result<void> make_overlay_windows(ShellApi& shell);
// make_overlay_windows, then the controller thread.
Result<void> create_overlay_windows(const App& app);
// create_overlay_windows for the setup step: a failure becomes the log line "The in-game overlay
// could not be created: {error}".
void start_overlay(const App& app);

// Shows the pop-out, making it first when it does not exist (at its saved geometry when that is
// still on a monitor).
Result<void> open_lobby_popout(ShellApi& shell, bool focus);
// Records the pop-out's geometry after a move or resize; a failed read changes nothing.
void track_popout_geometry(ShellApi& shell);

// Puts a card at its saved place when that is on a monitor, else at its default place on the
// primary monitor; leaves it where it is when neither can be worked out.
void place_overlay_card(ShellApi& shell, std::string_view label);
// One step of a drag: dx and dy are the pointer's whole travel since the drag began, in logical
// pixels. The last step saves the place, or sends the card back when it ended off every monitor.
void move_overlay_card(ShellApi& shell, std::string_view label, bool begin, double dx, double dy,
                       bool done);
// A card page reports its content size (logical pixels): the window takes it and is placed again
// when that matters.
void fit_overlay_card(ShellApi& shell, std::string_view label, double width, double height);
// Forgets every saved card place and dismissal and puts the cards at their default places.
void reset_overlay_cards(ShellApi& shell);
// Hides a card until the pre-game phase ends or the overlay is reset; other windows are ignored.
void dismiss_overlay_card(ShellApi& shell, std::string_view label);

// The controller. `turn` is one 50 ms step; `run` is the thread's body.
class OverlayController {
 public:
  static constexpr std::int64_t kTurnMs = 50;
  static constexpr std::int64_t kPopoutSettleMs = 800;
  // The longest wait of a controller with nothing to follow but the phase.
  static constexpr std::int64_t kQuietMs = 1000;

  explicit OverlayController(App app) : app_(std::move(app)) {}
  void turn();
  void run(std::stop_token stop = {}, std::int64_t quiet_ms = kQuietMs);

 private:
  App app_;
  std::set<std::string, std::less<>> shown_;
  bool overlay_shown_ = false;
  // Whether the log says why the full-screen layer stays hidden, since compositing was last on.
  bool told_uncomposited_ = false;
  bool cards_before_ = false;
  bool match_before_ = false;
  // After a turn outside a match with nothing shown and no pop-out geometry to save: the next
  // turn can only find work once the phase (`phase_`, as last read) changes.
  bool quiet_ = false;
  std::optional<std::string> phase_;
};

// popout_open, overlay_reset, overlay_dismiss, overlay_move, overlay_fit, set_focus_overlay.
void register_overlay_commands(Dispatcher& d, const App& app);

}  // namespace brenx
