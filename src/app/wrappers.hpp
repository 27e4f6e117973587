#pragma once
// How a command is put into the dispatcher: its arguments are read from the UI's JSON object by
// key, each in the kind its C++ type names, before the body runs; a missing or mistyped argument
// is answered with "invalid args `{key}` for command `{command}`: {reason}" and the body does
// not run. The body's outcome is the reply.
//
//   add_sync(d, "set_overlay", {"on"}, [ui](bool on) { ...; });          // runs at once
//   add_async(d, "match_detail", {"matchId"}, [](std::string id) -> Result<Json> { ... });
//   add_request_task(d, "sign_in", [](Request req) { ...; req.reply(...); });
//
// Argument kinds, by the type of the body's parameter:
//   std::string                    text (required)
//   std::optional<std::string>     optional text: a string, null or missing
//   bool, std::optional<bool>      switch, optional switch
//   double                         number: any JSON number
//   std::uint64_t                  whole number: a non-negative integer
//   std::optional<std::uint32_t>,
//   std::optional<std::int64_t>    optional whole numbers (an integer, null or missing)
//   std::vector<std::string>       list of texts
//   Json                           any JSON value (required; null is a value)
//   std::optional<Json>            optional JSON value (null or missing is none)
//   CallingWindow                  the calling window's label; takes no key
// The managed records (`ui`, `cap`, `jobs`) and the shell are not read from the JSON: the body
// captures them from the App it was registered with.
//
// A body may return Reply (Result<OJson>), Result<Json>, Result<void>, OJson, Json, bool, text,
// or nothing (void and Result<void> success reply null). An exception that escapes a body becomes
// its error reply.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "app/ipc.hpp"
#include "app/state.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/tasks.hpp"

namespace brenx {

class UiState;

// A body parameter of this type receives the label of the window whose page made the call.
struct CallingWindow {
  std::string label;
};

// Lets an asynchronous command's task go to the task pool once what its body needs first is
// known: it calls its argument then, at once on the caller's thread or later on another.
using TaskGate = std::function<void(std::function<void()>)>;

// "invalid args `{key}` for command `{command}`: {reason}"
Error invalid_args(std::string_view key, std::string_view command, std::string_view reason);

namespace detail {
const Json* find_arg(const Json& args, std::string_view key);
Error missing_arg(std::string_view key, std::string_view command);
}  // namespace detail

// Reads one argument of the request in the kind T names (see above).
template <class T>
Result<T> read_arg(const Request& req, std::string_view key) {
  const Json* v = detail::find_arg(req.args, key);
  if constexpr (is_optional<T>::value) {
    if (!v || v->is_null()) return T{};
  } else {
    if (!v) return std::unexpected(detail::missing_arg(key, req.command));
  }
  auto r = read_value<T>(*v, key);
  if (!r) return std::unexpected(invalid_args(key, req.command, r.error().message()));
  return r;
}

namespace detail {

template <class T>
struct fn_traits : fn_traits<decltype(&T::operator())> {};
template <class C, class R, class... A>
struct fn_traits<R (C::*)(A...) const> {
  using args = std::tuple<std::remove_cvref_t<A>...>;
};
template <class C, class R, class... A>
struct fn_traits<R (C::*)(A...)> {
  using args = std::tuple<std::remove_cvref_t<A>...>;
};
template <class R, class... A>
struct fn_traits<R (*)(A...)> {
  using args = std::tuple<std::remove_cvref_t<A>...>;
};

template <class Tuple>
struct key_count;
template <class... A>
struct key_count<std::tuple<A...>> {
  static constexpr std::size_t value = (std::size_t{0} + ... +
                                        (std::is_same_v<A, CallingWindow> ? 0 : 1));
};

// Reads the body's parameters in order, stopping at the first bad one.
template <class Tuple, std::size_t... I>
Result<Tuple> read_args(const Request& req, [[maybe_unused]] std::span<const std::string_view> keys,
                        std::index_sequence<I...>) {
  Tuple out{};
  std::optional<Error> err;
  [[maybe_unused]] std::size_t next = 0;
  (
      [&] {
        using T = std::tuple_element_t<I, Tuple>;
        if (err) return;
        if constexpr (std::is_same_v<T, CallingWindow>) {
          std::get<I>(out) = CallingWindow{req.window};
        } else {
          auto r = read_arg<T>(req, keys[next++]);
          if (r)
            std::get<I>(out) = std::move(*r);
          else
            err = std::move(r.error());
        }
      }(),
      ...);
  if (err) return std::unexpected(std::move(*err));
  return out;
}

template <class F, class Tuple>
Reply call_body(F& body, Tuple&& args) {
  using R = decltype(std::apply(body, std::forward<Tuple>(args)));
  if constexpr (std::is_void_v<R>) {
    std::apply(body, std::forward<Tuple>(args));
    return OJson(nullptr);
  } else if constexpr (std::is_same_v<R, Result<void>>) {
    Result<void> r = std::apply(body, std::forward<Tuple>(args));
    if (!r) return std::unexpected(std::move(r.error()));
    return OJson(nullptr);
  } else {
    return Reply(std::apply(body, std::forward<Tuple>(args)));
  }
}

// The body's outcome, or the sentence of an exception it threw.
template <class F, class Tuple>
Reply guarded_call(F& body, Tuple&& args) {
  try {
    return call_body(body, std::forward<Tuple>(args));
  } catch (const std::exception& e) {
    return fail(e.what());
  } catch (...) {
    return fail("The command failed unexpectedly.");
  }
}

// Where a command's body runs: on the caller's thread, as a task on the pool, or on a thread of
// its own (a body that reads files or media which may never answer).
enum class RunOn { Caller, Pool, OwnThread };

// Runs `task` on a new thread that nobody joins; a thread that cannot be made runs it on the pool.
void run_on_own_thread(std::function<void()> task);

template <RunOn Where, class F, std::size_t N>
Dispatcher::Handler make_handler(std::array<std::string_view, N> keys, F body,
                                 TaskGate gate = {}) {
  using Args = typename fn_traits<F>::args;
  static_assert(key_count<Args>::value == N,
                "give one key for each JSON argument of the command's body");
  auto shared = std::make_shared<F>(std::move(body));
  return [keys, shared, gate](Request req) {
    auto args = read_args<Args>(req, keys, std::make_index_sequence<std::tuple_size_v<Args>>{});
    if (!args) return req.reply(std::unexpected(std::move(args.error())));
    if constexpr (Where != RunOn::Caller) {
      std::function<void()> task = [shared, args = std::move(*args),
                                    reply = std::move(req.reply)]() mutable {
        reply(guarded_call(*shared, std::move(args)));
      };
      auto run = [](std::function<void()> t) {
        if constexpr (Where == RunOn::OwnThread)
          run_on_own_thread(std::move(t));
        else
          spawn_task(std::move(t));
      };
      if (!gate) return run(std::move(task));
      gate([task = std::move(task), run]() mutable { run(std::move(task)); });
    } else {
      req.reply(guarded_call(*shared, std::move(*args)));
    }
  };
}

template <std::size_t N>
std::array<std::string_view, N> key_array(const char* const (&keys)[N]) {
  std::array<std::string_view, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = keys[i];
  return out;
}

}  // namespace detail

// A command that runs at once on the caller's thread and replies before it returns.
template <class F, std::size_t N>
void add_sync(Dispatcher& d, const std::string& name, const char* const (&keys)[N], F body) {
  d.add(name, detail::make_handler<detail::RunOn::Caller>(detail::key_array(keys), std::move(body)));
}
template <class F>
void add_sync(Dispatcher& d, const std::string& name, F body) {
  d.add(name, detail::make_handler<detail::RunOn::Caller>(std::array<std::string_view, 0>{}, std::move(body)));
}

// A command whose arguments are read at once and whose body then runs as a task on the task
// pool; its outcome is the reply.
template <class F, std::size_t N>
void add_async(Dispatcher& d, const std::string& name, const char* const (&keys)[N], F body) {
  d.add(name, detail::make_handler<detail::RunOn::Pool>(detail::key_array(keys), std::move(body)));
}
template <class F>
void add_async(Dispatcher& d, const std::string& name, F body) {
  d.add(name, detail::make_handler<detail::RunOn::Pool>(std::array<std::string_view, 0>{}, std::move(body)));
}
// As add_async, but the task waits for `gate` before it goes to the task pool.
template <class F, std::size_t N>
void add_async_after(Dispatcher& d, const std::string& name, const char* const (&keys)[N],
                     TaskGate gate, F body) {
  d.add(name, detail::make_handler<detail::RunOn::Pool>(detail::key_array(keys), std::move(body), std::move(gate)));
}
template <class F>
void add_async_after(Dispatcher& d, const std::string& name, TaskGate gate, F body) {
  d.add(name, detail::make_handler<detail::RunOn::Pool>(std::array<std::string_view, 0>{}, std::move(body), std::move(gate)));
}

// As add_async and add_async_after, but the body runs on a thread of its own: for a body that
// reads files or media which may never answer (a drive that stopped answering), so that a read
// that never ends holds only that thread, never one of the pool that other commands need.
template <class F, std::size_t N>
void add_reading(Dispatcher& d, const std::string& name, const char* const (&keys)[N], F body) {
  d.add(name, detail::make_handler<detail::RunOn::OwnThread>(detail::key_array(keys), std::move(body)));
}
template <class F>
void add_reading(Dispatcher& d, const std::string& name, F body) {
  d.add(name, detail::make_handler<detail::RunOn::OwnThread>(std::array<std::string_view, 0>{}, std::move(body)));
}
template <class F, std::size_t N>
void add_reading_after(Dispatcher& d, const std::string& name, const char* const (&keys)[N], TaskGate gate, F body) {
  d.add(name, detail::make_handler<detail::RunOn::OwnThread>(detail::key_array(keys), std::move(body), std::move(gate)));
}

// A command whose whole request moves into a task on the task pool; the body reads its own
// arguments (read_arg) and replies through `req.reply`. An exception that escapes it becomes the
// error reply.
void add_request_task(Dispatcher& d, const std::string& name, std::function<void(Request)> body);

// One settings switch: the settings key is set to the value (true or false, never null) under
// the settings lock, the live switch mirroring it (if any) takes the value, then the log line of
// the new value (if any) is written.
struct SettingSwitch {
  std::optional<bool> State::*key;
  std::atomic<bool>* live = nullptr;
  std::string_view log_on = {};
  std::string_view log_off = {};
};
void apply_setting_switch(UiState& ui, const SettingSwitch& s, bool on);

// Registers a synchronous command that applies `s` with its one switch argument (`on` unless
// named otherwise) and replies null.
void add_switch_command(Dispatcher& d, const std::string& name, std::shared_ptr<UiState> ui,
                        SettingSwitch s, const char* arg = "on");

}  // namespace brenx
