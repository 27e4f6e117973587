#pragma once
// Tells a page when what it polls has changed, so that the page need not wake to ask.
//
// A page that asks the program for its state every two seconds wakes its web process every two
// seconds, and without a GPU each wake costs the engine far more than the program's answer: the
// call, the reply's strings, a paint pass and the collector after them. Idle, nearly every answer
// is the last one again. The watch asks the same calls in this process instead, compares each
// answer with the one it saw at its last look, and tells the page only when one differs; the
// page then asks as it always did, and a page that hears nothing rests.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/ipc.hpp"

namespace brenx::shell {

class ReplyWatch {
 public:
  // A top-level number of a reply compared in whole steps: a figure that moves all the time (the
  // free space, with every byte any program writes) counts as changed when it crosses a step.
  struct Coarse {
    std::string key;
    double step = 1;
  };
  struct Watched {
    std::string command;  // a call without arguments
    std::vector<Coarse> coarse = {};
  };
  // Runs a request the way the page's calls run (answers may come on any thread, or at once).
  using Invoke = std::function<void(Request)>;
  // Called once a look has all its answers and some differ, with those commands in watch order.
  using Tell = std::function<void(std::vector<std::string> changed)>;

  // How long a look may wait for its answers before the next look starts afresh without them.
  static constexpr std::chrono::milliseconds kPatience{60000};

  ReplyWatch(std::string window, std::vector<Watched> watched, Invoke invoke, Tell tell,
             std::chrono::milliseconds patience = kPatience);

  // One look: asks every watched call as the window `window`. A command never answered before
  // counts as changed. A look while the last one still waits for an answer does nothing, unless
  // that one has waited longer than the patience: an answer that never comes must not silence
  // the page for good. Answers to a look given up are dropped.
  void look();

  // A call made for the page of `window` itself: when it is a watched call, the next look also
  // tells it when its answer differs from this one. A reply may change and change back between
  // two looks; a page answered in between must still hear of the change back. Only ever one tell
  // more: a caller that does not paint what it asked loses the page nothing.
  void observe(Request& request);

  // The text an answer is compared by: the value with its coarse numbers in steps, or the error.
  static std::string text_of(const Reply& reply, const std::vector<Coarse>& coarse);

 private:
  void answered(std::uint64_t look, std::size_t index, std::string text);

  const std::string window_;
  const std::vector<Watched> watched_;
  const Invoke invoke_;
  const Tell tell_;
  const std::chrono::milliseconds patience_;

  std::mutex mutex_;
  std::uint64_t look_ = 0;
  std::chrono::steady_clock::time_point asked_;
  std::size_t waiting_ = 0;
  std::vector<bool> changed_;
  std::unordered_map<std::string, std::string> seen_;
  // The page's own answers since the last look's answer of the same command.
  std::unordered_map<std::string, std::string> served_;
};

}  // namespace brenx::shell
