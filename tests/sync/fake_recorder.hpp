#pragma once
// A scripted match recorder for the watcher's tests: it records what the loop asks of it and
// answers with what the test set.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sync/recorder.hpp"

namespace brenx::test {

class FakeRecorder final : public MatchRecorder {
 public:
  struct Step final : RecordingStepState {};

  std::unique_ptr<RecordingStepState> new_step_state() override { return std::make_unique<Step>(); }
  void watch_recording(WatcherContext&, RecordingStepState&,
                       const std::optional<Presence>& presence) override {
    std::function<void()> hook;
    {
      std::lock_guard l(mu_);
      watched_.push_back(presence);
      hook = on_watch;
    }
    if (hook) hook();
  }
  void track_score_marks(WatcherContext&, const std::optional<Presence>& presence) override {
    std::lock_guard l(mu_);
    marks_.push_back(presence);
  }
  bool recording_running() override {
    std::function<void()> hook;
    bool running = false;
    {
      std::lock_guard l(mu_);
      hook = on_running;
      running = running_;
    }
    if (hook) hook();
    return running;
  }
  std::optional<RecordingLook> look() override {
    std::lock_guard l(mu_);
    return look_;
  }
  void start_match_recording(WatcherContext&, std::string_view phase) override {
    note("start " + std::string(phase));
  }
  void discard_recording() override { note("discard"); }
  void note_encoder_failure(const Encoder& e) override { note("failure " + encoder_id(e)); }
  void clear_encoder_probe_cache() override { note("clear probe"); }

  void set_running(bool running) {
    std::lock_guard l(mu_);
    running_ = running;
  }
  void set_look(std::optional<RecordingLook> look) {
    std::lock_guard l(mu_);
    look_ = std::move(look);
  }
  // Every presence the recording step was given, in order (none: called without one).
  std::vector<std::optional<Presence>> watched() const {
    std::lock_guard l(mu_);
    return watched_;
  }
  std::vector<std::optional<Presence>> marks() const {
    std::lock_guard l(mu_);
    return marks_;
  }
  // The health check's actions, in order: "start {phase}", "discard", "failure {id}", "clear
  // probe".
  std::vector<std::string> actions() const {
    std::lock_guard l(mu_);
    return actions_;
  }
  void clear() {
    std::lock_guard l(mu_);
    watched_.clear();
    marks_.clear();
    actions_.clear();
  }

  // Called after each recording step, and each time the loop asks whether a recording runs (set
  // them before the loop runs).
  std::function<void()> on_watch;
  std::function<void()> on_running;

 private:
  void note(std::string what) {
    std::lock_guard l(mu_);
    actions_.push_back(std::move(what));
  }

  mutable std::mutex mu_;
  bool running_ = false;
  std::optional<RecordingLook> look_;
  std::vector<std::optional<Presence>> watched_, marks_;
  std::vector<std::string> actions_;
};

}  // namespace brenx::test
