#include "app/ipc.hpp"

namespace brenx {

void Dispatcher::add(const std::string& name, Handler handler) {
  handlers_[name] = std::move(handler);
}

bool Dispatcher::has(const std::string& name) const { return handlers_.contains(name); }

bool Dispatcher::invoke(Request request) const {
  auto it = handlers_.find(request.command);
  if (it == handlers_.end()) return false;
  it->second(std::move(request));
  return true;
}

std::string unknown_command_message(const std::string& command) {
  return "Command " + command + " not found";
}

}  // namespace brenx
