#pragma once
// The loopback bridge for browser tests: when BRENX_BRIDGE_PORT and BRENX_BRIDGE_TOKEN are both
// set, the program also serves its pages, IPC and events on 127.0.0.1 at that port, so the same
// pages can be driven in a headless browser. Every request must carry the token in the header
// X-Brenx-Token; without both variables nothing listens.
//
//   GET  /<asset key>          a page or file of the UI (pages with their policy header)
//   POST /ipc/<command>        the JSON arguments in the body; 200 with the JSON reply, 400 with
//                              {"error": sentence} when the command fails or is unknown
//   GET  /events?window=<label>  server-sent events, each data line {"event":..,"payload":..}
//   GET  /media/<absolute path>  a local file of the media scope, with Range support
//
// The calling window is named by the header X-Brenx-Window or the query key `window` (default
// `main`).
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/ipc.hpp"
#include "shell/assets.hpp"
#include "shell/media.hpp"

namespace brenx::shell {

class GuardedServer;

struct BridgeOptions {
  int port = 0;
  std::string token;
};

// Reads the two variables: none when either is unset; an error sentence when they are set but
// unusable (a port outside 1-65535, an empty token).
Result<std::optional<BridgeOptions>> bridge_options_from_env();

class LoopbackBridge {
 public:
  // `invoke` runs a request the way the web view does (on the UI thread, unknown names answered
  // by the shell).
  using InvokeFn = std::function<void(Request)>;

  LoopbackBridge(BridgeOptions options, const AssetTable& assets,
                 std::shared_ptr<MediaScope> scope, InvokeFn invoke);
  ~LoopbackBridge();
  LoopbackBridge(const LoopbackBridge&) = delete;
  LoopbackBridge& operator=(const LoopbackBridge&) = delete;

  // Starts listening; fails when the port cannot be bound.
  Result<void> start();
  // Sends an event to every connected page whose window may listen; with `window`, to the pages
  // of that window only.
  void emit(const std::string& event, const Json& payload, const std::string* window = nullptr);
  // Whether a page of that window listens to events now.
  bool listening(const std::string& window);

 private:
  struct Client {
    std::string window;
    std::deque<std::string> queue;
  };

  BridgeOptions options_;
  const AssetTable& assets_;
  std::shared_ptr<MediaScope> scope_;
  InvokeFn invoke_;
  std::unique_ptr<GuardedServer> server_;
  std::thread thread_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<Client>> clients_;
  bool stopping_ = false;
};

}  // namespace brenx::shell
