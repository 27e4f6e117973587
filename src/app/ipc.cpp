/*
 * Maps command names to handlers and lets at most one reply per call through. invoke wraps the
 * transport's reply function; the handler's answer and the exception path both go through that
 * wrapper.
 */
#include "app/ipc.hpp"

#include <atomic>
#include <exception>

namespace brenx {

void Dispatcher::add(const std::string& name, Handler handler) {
  handlers_[name] = std::move(handler);
}

bool Dispatcher::has(const std::string& name) const { return handlers_.contains(name); }

bool Dispatcher::invoke(Request request) const {
  auto it = handlers_.find(request.command);
  if (it == handlers_.end()) return false;
  // The page waits for exactly one answer: later replies are dropped.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  // exchange returns the old value, so of two threads replying together only one passes.
  ReplyFn once = [to = std::move(request.reply), answered](Reply r) {
    if (!answered->exchange(true) && to) to(std::move(r));
  };
  // Copied, because the catch blocks still need it after the request has moved; the copies share
  // one flag.
  request.reply = once;
  try {
    it->second(std::move(request));
  } catch (const std::exception& e) {
    once(fail(e.what()));
  } catch (...) {
    once(fail("The command failed unexpectedly."));
  }
  return true;
}

std::string unknown_command_message(const std::string& command) {
  return "Command " + command + " not found";
}

}  // namespace brenx
