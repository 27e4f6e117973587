/*
 * Asks a window's watched commands again and tells which answers are new or changed. look sends
 * the requests, text_of turns each reply into comparable text, and answered stores it and, after
 * the last one, calls tell_ at most once. observe wraps the page's own requests, so that answered
 * also knows what the page was given. mutex_ guards the state they share and is not held while
 * invoke_, tell_ or a reply runs, as these may call back in.
 */
#include "shell/reply_watch.hpp"

#include <cmath>
#include <memory>
#include <utility>

namespace brenx::shell {

ReplyWatch::ReplyWatch(std::string window, std::vector<Watched> watched, Invoke invoke, Tell tell,
                       std::chrono::milliseconds patience)
    : window_(std::move(window)),
      watched_(std::move(watched)),
      invoke_(std::move(invoke)),
      tell_(std::move(tell)),
      patience_(patience),
      changed_(watched_.size(), false) {}

std::string ReplyWatch::text_of(const Reply& reply, const std::vector<Coarse>& coarse) {
  if (!reply) return "err " + reply.error().message();
  if (coarse.empty() || !reply->is_object()) return reply->dump(-1, ' ', false, OJson::error_handler_t::replace);
  OJson kept = *reply;
  for (const auto& c : coarse) {
    auto it = kept.find(c.key);
    // With a step of 0.5, 3.7 and 3.9 both become 7 and compare equal, while 4.0 becomes 8.
    if (it != kept.end() && it->is_number() && c.step > 0)
      *it = std::floor(it->get<double>() / c.step);
  }
  return kept.dump(-1, ' ', false, OJson::error_handler_t::replace);
}

void ReplyWatch::look() {
  std::uint64_t look = 0;
  {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (watched_.empty() || (waiting_ > 0 && now - asked_ < patience_)) return;
    look = ++look_;
    asked_ = now;
    // Set before any request goes out, since an answer may arrive while invoke_ is still running.
    waiting_ = watched_.size();
    changed_.assign(watched_.size(), false);
  }
  for (std::size_t i = 0; i < watched_.size(); ++i) {
    // Every answer counts once, and an unknown command counts as answered, so the look ends.
    auto once = std::make_shared<std::once_flag>();
    auto done = [this, look, i, once](std::string text) {
      std::call_once(*once, [&] { answered(look, i, std::move(text)); });
    };
    const auto& coarse = watched_[i].coarse;
    Request request{watched_[i].command, Json::object(), window_,
                    [done, &coarse](Reply r) { done(text_of(r, coarse)); }};
    try {
      invoke_(std::move(request));
    } catch (...) {
      // If invoke_ answered and then threw, the once flag drops this second answer, so waiting_ is
      // not counted down twice.
      done("err");
    }
  }
}

void ReplyWatch::observe(Request& request) {
  // look asks with empty arguments, so only a call without any has an answer that compares with
  // its own.
  if (request.window != window_ || !(request.args.is_null() || request.args.empty())) return;
  for (const auto& w : watched_) {
    if (w.command != request.command) continue;
    request.reply = [this, &w, reply = std::move(request.reply)](Reply r) {
      std::string text = text_of(r, w.coarse);
      {
        std::lock_guard lock(mutex_);
        served_[w.command] = std::move(text);
      }
      reply(std::move(r));
    };
    return;
  }
}

void ReplyWatch::answered(std::uint64_t look, std::size_t index, std::string text) {
  std::vector<std::string> changed;
  {
    std::lock_guard lock(mutex_);
    if (look != look_) return;
    const std::string& command = watched_[index].command;
    bool page_differs = false;
    // seen_ alone would miss this: it holds A, the page fetched B meanwhile, and the answer is A
    // again. The page was last given B, so the command counts as changed.
    if (auto served = served_.find(command); served != served_.end()) {
      page_differs = served->second != text;
      served_.erase(served);
    }
    auto [it, fresh] = seen_.try_emplace(command, text);
    if (fresh || it->second != text || page_differs) {
      it->second = std::move(text);
      changed_[index] = true;
    }
    if (--waiting_ > 0) return;
    for (std::size_t i = 0; i < watched_.size(); ++i)
      if (changed_[i]) changed.push_back(watched_[i].command);
  }
  if (!changed.empty()) tell_(std::move(changed));
}

}  // namespace brenx::shell
