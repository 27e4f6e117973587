#pragma once
// The one door through which the web UI drives the program. A transport (the web view, or the
// loopback bridge that browser tests use) turns each call into a Request and hands it to
// `Dispatcher::invoke`; the command replies exactly once, at once or later from any thread.
// The dispatcher knows no transport.
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "common/error.hpp"
#include "common/json.hpp"

namespace brenx {

// A command's outcome: a value, or an error whose outermost message is the sentence the UI gets.
// Values keep their key order (records and replies such as `snapshot` have a fixed order); a
// sorted Json converts to it implicitly.
using Reply = Result<OJson>;

// Where a reply goes: a value, or the failure's sentence (the outermost message only).
using ReplyFn = std::function<void(Reply)>;

struct Request {
  std::string command;
  Json args = Json::object();
  std::string window;  // the label of the calling window ("main", "overlay-lobby", ...)
  ReplyFn reply;
};

class Dispatcher {
 public:
  using Handler = std::function<void(Request)>;

  // Registers a command under its exact name; a later registration replaces an earlier one.
  void add(const std::string& name, Handler handler);
  bool has(const std::string& name) const;

  // Runs the command named by the request. Returns false, without replying, when the name is not
  // known (exact, case-sensitive); the transport then answers that the command is unknown.
  // Otherwise the handler gets a reply function that passes on only the first reply, and an
  // exception that escapes the handler on this thread becomes the error reply.
  bool invoke(Request request) const;

 private:
  std::unordered_map<std::string, Handler> handlers_;
};

// The transport's answer to a name the dispatcher does not know.
std::string unknown_command_message(const std::string& command);

}  // namespace brenx
