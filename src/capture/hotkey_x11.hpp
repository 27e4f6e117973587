#pragma once
// The manual-clip hot key: F8, grabbed for the whole desktop on the hot-key thread's own X
// connection. A press notes the time in the recording in progress; after the match the
// recording watcher cuts a clip around each noted time. Holding the key counts once.
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "app/records.hpp"

namespace brenx {

class UiState;

// One press of the key: a mark in the recording in progress and the notice, or the notice that
// nothing records.
void on_hotkey_press(UiState& ui, Capture& cap);

// The body of "brenx-hotkey": grabs F8 on `display` (none: $DISPLAY) in every lock-key
// combination and handles presses until `stop` is requested (never, in the program). A grab
// refused because another program holds the key is logged once and ends the thread.
void hotkey_thread(std::shared_ptr<UiState> ui, std::shared_ptr<Capture> cap,
                   std::optional<std::string> display = std::nullopt, std::stop_token stop = {});

// Starts "brenx-hotkey" and returns at once; the thread is never joined.
void start_hotkey_thread(std::shared_ptr<UiState> ui, std::shared_ptr<Capture> cap);

}  // namespace brenx
