/*
 * Serves the program's pages, commands, events and media over HTTP to a browser on the same
 * machine. start() registers the request check and the routes, binds the port, then runs the
 * listener on a thread of its own. A command's handler holds its worker until the reply function
 * has run, while emit() fills one queue per event client that the client's streaming worker
 * drains. mutex_ guards the client list, the queues and stopping_; the destructor sets that flag
 * before it shuts the server down, so that waiting workers return and can be joined.
 */
#include "shell/bridge.hpp"

#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <future>

#include "common/threads.hpp"
#include "shell/app_config.hpp"
#include "shell/http_guard.hpp"

namespace brenx::shell {

namespace {

// The header wins over the query key. A header that is present but empty gives an empty label, not
// `main`.
std::string window_of(const httplib::Request& req) {
  if (req.has_header("X-Brenx-Window")) return req.get_header_value("X-Brenx-Window");
  if (req.has_param("window")) return req.get_param_value("window");
  return "main";
}

bool known_window(std::string_view label) {
  auto all = known_windows();
  return std::find(all.begin(), all.end(), label) != all.end();
}

// Replies keep the key order the command gave them (the snapshot's keys come in a fixed order).
template <class J>
void json_reply(httplib::Response& res, int status, const J& body) {
  res.status = status;
  // With the `replace` handler, invalid UTF-8 in a reply becomes a replacement character; the
  // default handler would throw here.
  res.set_content(body.dump(-1, ' ', false, J::error_handler_t::replace), "application/json");
}
// Lets callers pass a braced list such as {{"error", text}}: the template cannot deduce J from
// one.
void json_reply(httplib::Response& res, int status, const Json& body) {
  json_reply<Json>(res, status, body);
}

}  // namespace

Result<std::optional<BridgeOptions>> bridge_options_from_env() {
  const char* port = std::getenv("BRENX_BRIDGE_PORT");
  const char* token = std::getenv("BRENX_BRIDGE_TOKEN");
  // One variable without the other also means no bridge, not an error.
  if (!port || !token) return std::optional<BridgeOptions>{};
  BridgeOptions o;
  std::string_view p = port;
  // from_chars stops at the first character that is no digit, so "8080x" yields 8080 and only the
  // `end` test refuses it. "70000" parses whole and fails the range test.
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), o.port);
  if (ec != std::errc() || end != p.data() + p.size() || o.port < 1 || o.port > 65535)
    return fail("BRENX_BRIDGE_PORT must be a port number from 1 to 65535.");
  o.token = token;
  if (o.token.empty()) return fail("BRENX_BRIDGE_TOKEN must not be empty.");
  return std::optional<BridgeOptions>{std::move(o)};
}

LoopbackBridge::LoopbackBridge(BridgeOptions options, const AssetTable& assets,
                               std::shared_ptr<MediaScope> scope, InvokeFn invoke)
    : options_(std::move(options)), assets_(assets), scope_(std::move(scope)),
      invoke_(std::move(invoke)), server_(std::make_unique<GuardedServer>()) {}

LoopbackBridge::~LoopbackBridge() {
  {
    // Set under the lock, so that a stream between testing its condition and going to sleep cannot
    // miss the notification.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // The workers' handlers use the clients and the mutex below: they are joined here, while those
  // members still live, not when the server member goes.
  server_->shut_down();
  if (thread_.joinable()) thread_.join();
}

Result<void> LoopbackBridge::start() {
  const std::string own_origin = "http://127.0.0.1:" + std::to_string(options_.port);

  // own_origin is captured by value because the handler outlives this call.
  server_->set_pre_routing_handler([this, own_origin](const httplib::Request& req,
                                                      httplib::Response& res) {
    // A missing header reads as an empty string, which is why bridge_options_from_env() refuses an
    // empty token.
    if (!constant_time_equal(req.get_header_value("X-Brenx-Token"), options_.token)) {
      json_reply(res, 401, {{"error", "This bridge needs its token."}});
      return httplib::Server::HandlerResponse::Handled;
    }
    // Only the bridge's own pages may call it, even with the token.
    if (req.has_header("Origin") && req.get_header_value("Origin") != own_origin) {
      json_reply(res, 403, {{"error", "Calls from other origins are refused."}});
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!known_window(window_of(req))) {
      json_reply(res, 400, {{"error", "Unknown window."}});
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  server_->Post(R"(/ipc/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    Json args = Json::object();
    if (!req.body.empty()) {
      auto parsed = parse_strict(req.body);
      if (!parsed || !parsed->is_object()) {
        json_reply(res, 400, {{"error", "The arguments must be one JSON object."}});
        return;
      }
      args = std::move(*parsed);
    }
    // The reply function must be copyable and a promise is not, so its copies share one. The once
    // flag drops a second answer, which would otherwise make set_value throw.
    auto done = std::make_shared<std::promise<Reply>>();
    auto answered = std::make_shared<std::once_flag>();
    std::future<Reply> reply = done->get_future();
    invoke_(Request{req.matches[1].str(), std::move(args), window_of(req),
                    [done, answered](Reply r) {
                      std::call_once(*answered, [&] { done->set_value(std::move(r)); });
                    }});
    // Leaves the reply function's copies as the promise's only owners: if the last goes without
    // answering, the future turns ready with a broken promise and the page gets the 500 below
    // instead of waiting on.
    done.reset();
    // A command may answer much later; give up only when the program stops.
    for (;;) {
      // changed_ does not signal a reply, so the wait goes in slices of 100 ms, with stopping_
      // looked at after each.
      if (reply.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready) break;
      std::lock_guard lock(mutex_);
      if (stopping_) {
        json_reply(res, 503, {{"error", "The program is stopping."}});
        return;
      }
    }
    try {
      Reply r = reply.get();
      if (r)
        json_reply(res, 200, *r);
      else
        json_reply(res, 400, {{"error", r.error().message()}});
    } catch (const std::future_error&) {
      json_reply(res, 500, {{"error", "The command gave no answer."}});
    }
  });

  server_->Get("/events", [this](const httplib::Request& req, httplib::Response& res) {
    auto client = std::make_shared<Client>();
    client->window = window_of(req);
    if (!granted(client->window, kOpListen)) {
      json_reply(res, 403, {{"error", "This window may not listen to events."}});
      return;
    }
    {
      std::lock_guard lock(mutex_);
      // Listed before the stream's first write, so events emitted in between wait in the queue.
      clients_.push_back(client);
    }
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, client](std::size_t, httplib::DataSink& sink) {
          std::unique_lock lock(mutex_);
          changed_.wait_for(lock, std::chrono::seconds(1),
                            [&] { return stopping_ || !client->queue.empty(); });
          if (stopping_) return false;
          std::string out;
          // Everything queued goes out in one write; the blank line after each message ends that
          // event.
          while (!client->queue.empty()) {
            out += "data: " + client->queue.front() + "\n\n";
            client->queue.pop_front();
          }
          // Released before the write, so a slow reader does not hold up emit() or the other
          // streams.
          lock.unlock();
          // An empty comment keeps the stream moving so that a closed page is noticed.
          if (out.empty()) out = ":\n\n";
          return sink.write(out.data(), out.size());
        },
        [this, client](bool) {
          // Runs when the response is done with, whether or not the stream ended well.
          std::lock_guard lock(mutex_);
          std::erase(clients_, client);
        });
  });

  // The capture keeps its leading slash: /media/home/a.mp4 asks the scope for /home/a.mp4.
  server_->Get(R"(/media(/.*))", [this](const httplib::Request& req, httplib::Response& res) {
    auto file = scope_->resolve(fs::path(req.matches[1].str()));
    if (!file) {
      res.status = 403;
      return;
    }
    serve_file(*file, req, res);
  });

  // Registered last: routes are tried in order, and this pattern would also take /events and
  // /media.
  server_->Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    auto asset = serve_asset(assets_, req.path, "");
    if (!asset) {
      res.status = 404;
      return;
    }
    if (!asset->csp.empty()) res.set_header("Content-Security-Policy", asset->csp);
    res.set_header("Cache-Control", "no-store");
    res.set_content(std::move(asset->body), asset->mime);
  });

  // Bound on the caller's thread so that start() can report a port in use; only the blocking
  // accept loop moves to the new thread.
  if (server_->bind_port("127.0.0.1", options_.port) < 0)
    return fail("The loopback bridge cannot listen on 127.0.0.1:" +
                std::to_string(options_.port) + ".");
  auto listener = make_thread("the loopback bridge", [this] { server_->listen_after_bind(); });
  if (!listener) {
    server_->stop();
    return fail("The loopback bridge cannot listen: " + listener.error().message() + ".");
  }
  thread_ = std::move(*listener);
  return {};
}

void LoopbackBridge::emit(const std::string& event, const Json& payload, const std::string* window) {
  Json msg = {{"event", event}, {"payload", payload}};
  // Compact JSON escapes line breaks inside strings, so the message fits the single `data:` line
  // that the stream gives it.
  std::string line = msg.dump(-1, ' ', false, Json::error_handler_t::replace);
  {
    std::lock_guard lock(mutex_);
    for (auto& c : clients_)
      if ((!window || c->window == *window) && granted(c->window, kOpListen)) c->queue.push_back(line);
  }
  // All are woken because the streams share one condition variable and each tests only its own
  // queue.
  changed_.notify_all();
}

// A closed page still counts until its stream notices, normally at a failed write, and the client
// is taken off the list.
bool LoopbackBridge::listening(const std::string& window) {
  std::lock_guard lock(mutex_);
  for (const auto& c : clients_)
    if (c->window == window) return true;
  return false;
}

}  // namespace brenx::shell
