/*
 * Makes the overlay layer, the cards and the lobby pop-out, and shows or hides them as the game
 * phase changes. The windows are made first; then a controller thread takes turns, comparing what
 * should show with what it last showed. Commands from the pages leave their marks (fitted,
 * dismissed, dragged, moved) in the shared OverlayRecords, which the controller reads on its next
 * turn. Places that must outlast the process go into the saved State. A card's path is to be
 * prepared, report its size through overlay_fit, and only then be placed and shown.
 */
#include "app/overlay.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "app/overlay_geometry.hpp"
#include "app/services.hpp"
#include "app/state.hpp"
#include "app/ui_state.hpp"
#include "app/wrappers.hpp"
#include "common/clock.hpp"
#include "common/threads.hpp"

namespace brenx {

namespace {

constexpr std::string_view kOverlayLabel = "overlay";
constexpr std::string_view kOverlayPage = "/overlay.html";
constexpr std::int32_t kPopoutMinWidth = 480, kPopoutMinHeight = 320;

// For a label without "-", find returns npos and adding 1 wraps to 0, so the whole label is used.
std::string card_page(std::string_view label) {
  // "overlay-lobby" shows "overlay.html?card=lobby".
  return std::string(kOverlayPage) + "?card=" + std::string(label.substr(label.find('-') + 1));
}

// A failed query counts as having no monitors.
std::vector<Monitor> monitors_of(ShellApi& shell) {
  return shell.monitors().value_or(std::vector<Monitor>{});
}

}  // namespace

std::atomic<bool>& focus_overlay_switch() {
  static std::atomic<bool> on{true};
  return on;
}

void OverlayRecords::dismiss(std::string_view label) {
  std::lock_guard l(dismissed_mu_);
  dismissed_.emplace(label);
}

bool OverlayRecords::dismissed(std::string_view label) const {
  std::lock_guard l(dismissed_mu_);
  return dismissed_.contains(label);
}

void OverlayRecords::clear_dismissed() {
  std::lock_guard l(dismissed_mu_);
  dismissed_.clear();
}

// True only for the first report of a label since the last reset; fit_overlay_card uses this to
// place a card once.
bool OverlayRecords::add_fitted(std::string_view label) {
  std::lock_guard l(fitted_mu_);
  return fitted_.emplace(label).second;
}

bool OverlayRecords::fitted(std::string_view label) const {
  std::lock_guard l(fitted_mu_);
  return fitted_.contains(label);
}

// Each move replaces the pending geometry and its time, so the settling wait starts again.
void OverlayRecords::set_popout_geometry(PopoutGeometry g) {
  std::lock_guard l(popout_mu_);
  popout_ = g;
}

bool OverlayRecords::popout_geometry_pending() const {
  std::lock_guard l(popout_mu_);
  return popout_.has_value();
}

// Saves once the pop-out has rested. With settle_ms 500 and moves at 1000 and 1300, a call at 1799
// does nothing and one at 1800 saves. The lock is held during `save`, so the callback must not use
// the pop-out geometry methods. If it throws, the geometry stays pending for a later call.
void OverlayRecords::save_settled_popout_geometry(
    std::int64_t now_ms, std::int64_t settle_ms,
    const std::function<void(const PopoutGeometry&)>& save) {
  std::lock_guard l(popout_mu_);
  if (!popout_ || now_ms - popout_->at_ms < settle_ms) return;
  save(*popout_);
  popout_.reset();
}

void OverlayRecords::reset() {
  clear_dismissed();
  {
    // Each lock is released before the next is taken, so no two are held together.
    std::lock_guard l(fitted_mu_);
    fitted_.clear();
  }
  {
    std::lock_guard l(popout_mu_);
    popout_.reset();
  }
  std::lock_guard l(drag_mu);
  drag.reset();
}

OverlayRecords& overlay_records() {
  static OverlayRecords records;
  return records;
}

WindowConfig overlay_window_config(std::string_view label, std::string_view page) {
  WindowConfig c;
  c.label = label;
  c.page = page;
  c.title = "Brenx overlay";
  c.centred = false;
  c.resizable = false;
  c.decorations = false;
  c.transparent = true;
  c.always_on_top = true;
  c.skip_taskbar = true;
  // Showing a card must not take the keyboard from the game.
  c.focused = false;
  // Most runs never reach a pre-game phase: these pages load only when first needed.
  c.lazy = true;
  return c;
}

WindowConfig popout_window_config(bool focus) {
  WindowConfig c;
  c.label = kPopoutLabel;
  c.page = std::string(kOverlayPage) + "?card=popout";
  c.title = "Brenx \u00B7 Lobby";
  // The starting size; open_lobby_popout replaces it when a saved geometry is still on a screen.
  c.width = 720;
  c.height = 620;
  c.min_width = kPopoutMinWidth;
  c.min_height = kPopoutMinHeight;
  c.focused = focus;
  return c;
}

Result<void> build_overlay_window(ShellApi& shell, std::string_view label, std::string_view page) {
  // The window has to exist before it can be excluded from capture. A failed exclusion is ignored,
  // so it does not cost the user the overlay.
  if (auto made = shell.add_window(overlay_window_config(label, page)); !made) return made;
  (void)shell.exclude_from_capture(std::string(label));
  return {};
}

Result<void> make_overlay_windows(ShellApi& shell) {
  const std::string overlay(kOverlayLabel);
  if (auto made = build_overlay_window(shell, overlay, kOverlayPage); !made) return made;
  // The layer spans the primary monitor, so clicks must pass through it. The cards do not get
  // this, as they are dragged and dismissed.
  shell.set_click_through(overlay, true);
  if (auto primary = shell.primary_monitor()) {
    (void)shell.set_outer_position(overlay, {primary->x, primary->y});
    (void)shell.set_inner_size(overlay, {primary->width, primary->height});
  }
  for (auto label : kCardLabels)
    if (auto made = build_overlay_window(shell, label, card_page(label)); !made) return made;
  return {};
}

Result<void> create_overlay_windows(const App& app) {
  if (auto made = make_overlay_windows(*app.shell); !made) return made;
  // Without the controller's thread the overlay windows simply stay hidden; the log says why.
  (void)start_detached("the overlay", [app] {
    // Linux limits a thread name to 15 characters; a longer one is refused and not cut.
    pthread_setname_np(pthread_self(), "brenx-overlay");
    OverlayController(app).run();
  });
  return {};
}

void start_overlay(const App& app) {
  if (auto made = create_overlay_windows(app); !made)
    app.ui->log_line("The in-game overlay could not be created: " + made.error().message());
}

Result<void> open_lobby_popout(ShellApi& shell, bool focus) {
  const std::string label(kPopoutLabel);
  // An open pop-out is brought back as it is. The saved geometry is not applied again, so it stays
  // where the user has it.
  if (shell.has_window(label)) {
    shell.unminimize_window(label);
    if (focus)
      shell.show_window(label);
    else
      shell.show_window_inactive(label);
    return {};
  }
  if (auto made = shell.add_window(popout_window_config(focus)); !made) return made;

  if (auto g = load_state().popoutGeom; g && is_on_screen(monitors_of(shell), (*g)[0], (*g)[1])) {
    // Raised to the minimum before the cast: a stored width of -5 becomes 480, where a bare cast
    // would give a huge unsigned number.
    auto side = [](std::int32_t v, std::int32_t least) {
      return static_cast<std::uint32_t>(std::max(v, least));
    };
    (void)shell.set_inner_size(label,
                               {side((*g)[2], kPopoutMinWidth), side((*g)[3], kPopoutMinHeight)});
    (void)shell.set_outer_position(label, {(*g)[0], (*g)[1]});
  }
  (void)shell.exclude_from_capture(label);
  // The callback keeps a reference to the shell, so the shell must outlive this watch.
  shell.watch_geometry(label, [&shell] { track_popout_geometry(shell); });
  if (focus)
    shell.show_window(label);
  else
    shell.show_window_inactive(label);
  return {};
}

void track_popout_geometry(ShellApi& shell) {
  const std::string label(kPopoutLabel);
  auto at = shell.outer_position(label);
  auto size = shell.inner_size(label);
  // With either value missing nothing is recorded, and an earlier pending geometry stays.
  if (!at || !size) return;
  auto to32 = [](std::uint32_t v) {
    // A value above INT32_MAX is capped, as it would otherwise turn negative.
    return static_cast<std::int32_t>(std::min<std::uint32_t>(v, INT32_MAX));
  };
  overlay_records().set_popout_geometry(
      {at->x, at->y, to32(size->width), to32(size->height), clock().mono_ms()});
}

void place_overlay_card(ShellApi& shell, std::string_view label) {
  const std::string name(label);
  State s = load_state();
  // A saved place counts only while it is on a connected screen; otherwise the card goes to its
  // default place, and the saved one is kept for when that screen returns.
  if (auto it = s.overlayPos.find(name);
      it != s.overlayPos.end() && is_on_screen(monitors_of(shell), it->second[0], it->second[1])) {
    (void)shell.set_outer_position(name, {it->second[0], it->second[1]});
    return;
  }
  auto primary = shell.primary_monitor();
  // The default place depends on the card's size, so a card should be fitted before it is placed.
  auto outer = shell.outer_size(name);
  if (!primary || !outer) return;
  (void)shell.set_outer_position(name, default_card_place(label, *primary, *outer));
}

void move_overlay_card(ShellApi& shell, std::string_view label, bool begin, double dx, double dy,
                       bool done) {
  // The label is that of the calling window, so a call from a window that is not a card does
  // nothing.
  if (!is_card_label(label)) return;
  const std::string name(label);
  OverlayRecords& records = overlay_records();
  // Held for the whole step, so two steps of a drag never interleave.
  std::lock_guard l(records.drag_mu);
  // A step without a matching drag on record starts one, so a lost "begin" does not stop the card.
  // The start point stays fixed for the whole drag: dx and dy count from there, not from the
  // previous step.
  if (begin || !records.drag || records.drag->label != label) {
    auto at = shell.outer_position(name);
    if (!at) return;
    records.drag = OverlayRecords::Drag{name, *at};
  }
  WindowPoint to =
      drag_position(records.drag->start, dx, dy, shell.scale_factor(name).value_or(1.0));
  (void)shell.set_outer_position(name, to);
  if (!done) return;
  records.drag.reset();
  // A card dropped off screen is not saved; it returns to its last saved place or to the default.
  if (is_on_screen(monitors_of(shell), to.x, to.y))
    update_state([&](State& s) { s.overlayPos[name] = {to.x, to.y}; });
  else
    place_overlay_card(shell, label);
}

void fit_overlay_card(ShellApi& shell, std::string_view label, double width, double height) {
  if (!is_card_label(label)) return;
  const std::string name(label);
  auto size = fit_size(width, height, shell.scale_factor(name).value_or(1.0));
  if (!size) return;
  auto before = shell.outer_size(name);
  (void)shell.set_inner_size(name, *size);
  // Marked after the resize, because the controller shows fitted cards only and would otherwise
  // show one at its old size.
  bool first = overlay_records().add_fitted(label);
  // A card at a saved place stays there; one at its default place follows its size.
  bool saved = load_state().overlayPos.contains(name);
  // A card with a saved place is placed at its first fit only, so later size changes leave it
  // alone. Without one it is placed again when the size changed, when the old size is unknown, or
  // at the first fit.
  if (saved ? first : (!before || *before != *size || first)) place_overlay_card(shell, label);
}

void reset_overlay_cards(ShellApi& shell) {
  // The places are cleared first, so place_overlay_card finds none and uses the defaults.
  update_state([](State& s) { s.overlayPos.clear(); });
  overlay_records().clear_dismissed();
  for (auto label : kCardLabels)
    if (shell.has_window(std::string(label))) place_overlay_card(shell, label);
}

void dismiss_overlay_card(ShellApi& shell, std::string_view label) {
  if (!is_card_label(label)) return;
  // Recorded before hiding, so a controller turn from here on does not count the card as due to
  // show.
  overlay_records().dismiss(label);
  shell.hide_window(std::string(label));
}

void OverlayController::turn() {
  ShellApi& shell = *app_.shell;
  OverlayRecords& records = overlay_records();
  auto [overlay_on, phase] = app_.ui->game_phase();
  const bool match = phase == "pregame" || phase == "ingame";
  const bool cards = overlay_on && phase == "pregame";

  // Acts only on entering a match. Going from "pregame" to "ingame" is no new entry, so a pop-out
  // closed in between stays closed. It opens without focus, so play is not interrupted.
  if (match && !match_before_ && app_.ui->popout_auto.load()) (void)open_lobby_popout(shell, false);
  match_before_ = match;

  auto save = [](const PopoutGeometry& g) {
    std::array<std::int32_t, 4> geom{g.x, g.y, g.w, g.h};
    // A pop-out moved and put back ends at the stored values, which saves a write.
    if (load_state().popoutGeom != geom) update_state([&](State& s) { s.popoutGeom = geom; });
  };
  records.save_settled_popout_geometry(clock().mono_ms(), kPopoutSettleMs, save);

  // Without a compositing manager the X server shows the layer's transparent pixels as black,
  // over the game and every other window: the layer stays hidden and the cards, windows of
  // their own, show alone.
  const bool composited = shell.composited();
  if (composited) {
    // Forgetting the notice lets it be logged again if compositing stops later.
    told_uncomposited_ = false;
  } else if (cards && !told_uncomposited_) {
    app_.ui->log_line(
        "No compositing manager is running, so the full-screen overlay layer stays hidden (it "
        "would paint the whole screen black); the agent-select cards show as windows of their "
        "own.");
    told_uncomposited_ = true;
  }
  const bool layer = cards && composited;
  const std::string overlay(kOverlayLabel);
  // overlay_shown_ changes only together with a real window; while the window is missing, each
  // turn tries again.
  if (layer != overlay_shown_ && shell.has_window(overlay)) {
    if (layer) {
      shell.show_window_inactive(overlay);
      shell.set_topmost(overlay);
    } else {
      shell.hide_window(overlay);
    }
    overlay_shown_ = layer;
  }

  const bool cards_begin = cards && !cards_before_;
  // A dismissal lasts for one showing of the cards: once that ends, the next pre-game phase may
  // show them again.
  if (cards_before_ && !cards) records.clear_dismissed();
  cards_before_ = cards;

  for (auto label : kCardLabels) {
    bool show = cards && records.fitted(label) && !records.dismissed(label);
    if (label == "overlay-focus")
      show = show && focus_overlay_switch().load() && core_services().focus_card_cached();
    const std::string name(label);
    // A card is shown once its page has reported its size, and a hidden page rests: each
    // pre-game phase readies the pages of the cards that do not show yet, so they measure
    // themselves once the lobby is known.
    if (cards_begin && !show) shell.prepare_window(name);
    // Only a change acts on the window, so a card being dragged is not put back to its saved place
    // on every turn.
    if (show == shown_.contains(label)) continue;
    if (!shell.has_window(name)) continue;
    if (show) {
      place_overlay_card(shell, label);
      shell.show_window_inactive(name);
      shell.set_topmost(name);
      shown_.insert(name);
    } else {
      shell.hide_window(name);
      shown_.erase(name);
    }
  }
  // A pending pop-out geometry keeps the short turns going, since its settling time is checked
  // only in a turn.
  quiet_ = !match && !overlay_shown_ && shown_.empty() && !records.popout_geometry_pending();
  // The next quiet wait is given the phase this turn acted on, not one read later.
  phase_ = phase;
}

void OverlayController::run(std::stop_token stop, std::int64_t quiet_ms) {
  while (!stop.stop_requested()) {
    // Twenty wakes a second cost a share of a core on a machine where a wake is dear; a quiet
    // controller waits for the phase to change instead (a pop-out moved meanwhile is saved at
    // the end of the wait).
    if (quiet_)
      app_.ui->wait_game_phase(phase_, quiet_ms, stop);
    else
      clock().sleep_whole_ms(kTurnMs);
    // A stop may arrive during the wait; testing again here keeps a last turn from touching the
    // windows.
    if (stop.stop_requested()) break;
    // A turn that fails is dropped; the next one starts afresh.
    try {
      turn();
    } catch (const std::exception&) {
    }
  }
}

void register_overlay_commands(Dispatcher& d, const App& app) {
  auto shell = app.shell;
  // The user asked for the window here, so it takes the focus, unlike the automatic opening in
  // turn().
  add_sync(d, "popout_open", [shell] { return open_lobby_popout(*shell, true); });
  add_sync(d, "overlay_reset", [shell] { reset_overlay_cards(*shell); });
  // Dismiss, move and fit act on the calling window, so a card's page can change only its own
  // card.
  add_sync(d, "overlay_dismiss",
           [shell](CallingWindow w) { dismiss_overlay_card(*shell, w.label); });
  add_sync(d, "overlay_move", {"begin", "dx", "dy", "done"},
           [shell](CallingWindow w, bool begin, double dx, double dy, bool done) {
             move_overlay_card(*shell, w.label, begin, dx, dy, done);
           });
  add_sync(d, "overlay_fit", {"width", "height"},
           [shell](CallingWindow w, double width, double height) {
             fit_overlay_card(*shell, w.label, width, height);
           });
  add_switch_command(d, "set_focus_overlay", app.ui,
                     {&State::focusOverlay, &focus_overlay_switch()});
}

}  // namespace brenx
