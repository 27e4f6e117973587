/*
 * Checks the helpers that turn ordinary functions into commands the UI can call. A test registers
 * small bodies on its own Dispatcher, sends a command with JSON arguments, and compares the
 * reply's text. Arguments are converted to the body's parameter types first, and one that does not
 * fit is answered with an error without running the body. Results, errors and exceptions then all
 * come back as a reply. The cases cover bodies run directly, bodies run on a pool, and tasks that
 * take the whole request and answer it themselves.
 */
#include "app/wrappers.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "kit/ipc_call.hpp"

namespace brenx {
namespace {

using test::call;
using test::reply_text;

// One command per argument kind, each echoing what it read, so the table below can show how
// every kind takes good values and refuses bad ones.
Dispatcher kinds_dispatcher() {
  Dispatcher d;
  add_sync(d, "text", {"v"}, [](std::string v) { return v; });
  // An empty optional is sent back as null, which shows that the body ran without a value.
  add_sync(d, "opt_text", {"v"}, [](std::optional<std::string> v) { return OJson(opt_json(v)); });
  add_sync(d, "switch", {"v"}, [](bool v) { return v; });
  add_sync(d, "opt_switch", {"v"}, [](std::optional<bool> v) { return OJson(opt_json(v)); });
  add_sync(d, "number", {"v"}, [](double v) { return OJson(v); });
  add_sync(d, "whole", {"v"}, [](std::uint64_t v) { return OJson(v); });
  add_sync(d, "opt_u32", {"v"}, [](std::optional<std::uint32_t> v) { return OJson(opt_json(v)); });
  add_sync(d, "opt_i64", {"v"}, [](std::optional<std::int64_t> v) { return OJson(opt_json(v)); });
  add_sync(d, "texts", {"v"}, [](std::vector<std::string> v) { return OJson(v); });
  add_sync(d, "value", {"v"}, [](Json v) { return v; });
  // Answers "none" instead of null, so that an empty optional can be told apart from a JSON null
  // that was passed on as a value.
  add_sync(d, "opt_value", {"v"}, [](std::optional<Json> v) { return v ? OJson(*v) : OJson("none"); });
  return d;
}

// For the optional kinds a missing key and null mean the same: no value. A required kind needs its
// key, and null then suits only the plain JSON kind. Nothing is converted between kinds, so "true"
// and 1 are no booleans and "60" is no integer.
TEST(Wrappers, ArgumentKindsTakeTheirJsonFormsAndRefuseOthers) {
  Dispatcher d = kinds_dispatcher();
  struct Case {
    const char* command;
    const char* args;  // the JSON object the UI sends
    const char* reply;
  };
  // Some replies differ in form from what was sent: -3 comes back as -3.0 because the body takes a
  // double, and the object's keys come back sorted. 4294967296 is 2^32, one more than a 32-bit
  // unsigned integer can hold.
  const Case cases[] = {
      {"text", R"({"v":"a"})", R"("a")"},
      {"text", R"({"v":""})", R"("")"},
      {"text", R"({"v":null})",
       "error: invalid args `v` for command `text`: invalid value null for field `v`, expected "
       "a string"},
      {"text", R"({})",
       "error: invalid args `v` for command `text`: command text missing required key v"},
      {"opt_text", R"({})", "null"},
      {"opt_text", R"({"v":null})", "null"},
      {"opt_text", R"({"v":"x"})", R"("x")"},
      {"opt_text", R"({"v":3})",
       "error: invalid args `v` for command `opt_text`: invalid value 3 for field `v`, expected "
       "a string"},
      {"switch", R"({"v":false})", "false"},
      {"switch", R"({"v":"true"})",
       "error: invalid args `v` for command `switch`: invalid value \"true\" for field `v`, "
       "expected a boolean"},
      {"switch", R"({"v":1})",
       "error: invalid args `v` for command `switch`: invalid value 1 for field `v`, expected a "
       "boolean"},
      {"opt_switch", R"({"v":null})", "null"},
      {"opt_switch", R"({"v":true})", "true"},
      {"number", R"({"v":1.5})", "1.5"},
      {"number", R"({"v":-3})", "-3.0"},
      {"number", R"({"v":"1"})",
       "error: invalid args `v` for command `number`: invalid value \"1\" for field `v`, "
       "expected a number"},
      {"whole", R"({"v":250})", "250"},
      {"whole", R"({"v":-1})",
       "error: invalid args `v` for command `whole`: invalid value -1 for field `v`, expected "
       "an unsigned integer"},
      {"whole", R"({"v":2.5})",
       "error: invalid args `v` for command `whole`: invalid value 2.5 for field `v`, expected "
       "an integer"},
      {"opt_u32", R"({"v":60})", "60"},
      {"opt_u32", R"({})", "null"},
      {"opt_u32", R"({"v":"60"})",
       "error: invalid args `v` for command `opt_u32`: invalid value \"60\" for field `v`, "
       "expected an integer"},
      {"opt_u32", R"({"v":4294967296})",
       "error: invalid args `v` for command `opt_u32`: invalid value 4294967296 for field `v`, "
       "expected an integer in range"},
      {"opt_i64", R"({"v":-1})", "-1"},
      {"texts", R"({"v":["a","b"]})", R"(["a","b"])"},
      {"texts", R"({"v":["a",1]})",
       "error: invalid args `v` for command `texts`: invalid value 1 for field `v`, expected a "
       "string"},
      {"value", R"({"v":null})", "null"},
      {"value", R"({"v":{"b":1,"a":[2]}})", R"({"a":[2],"b":1})"},
      {"value", R"({})",
       "error: invalid args `v` for command `value`: command value missing required key v"},
      {"opt_value", R"({})", R"("none")"},
      {"opt_value", R"({"v":null})", R"("none")"},
      {"opt_value", R"({"v":[1]})", "[1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    auto out = call(d, c.command, Json::parse(c.args));
    // A misspelt command name in the table stops here, before its reply is compared.
    ASSERT_TRUE(out.known);
    EXPECT_EQ(reply_text(out.reply), c.reply);
  }
}

TEST(Wrappers, ArgumentsAreReadInOrderAndTheFirstBadOneIsReported) {
  Dispatcher d;
  int runs = 0;
  add_sync(d, "pair", {"first", "second"}, [&](std::string a, bool b) {
    ++runs;
    return a + (b ? "+" : "-");
  });
  EXPECT_EQ(reply_text(call(d, "pair", {{"first", "x"}, {"second", true}}).reply), R"("x+")");
  // Both arguments are bad, the first missing and the second not a boolean, but the error names
  // the first alone.
  EXPECT_EQ(reply_text(call(d, "pair", {{"second", "no"}}).reply),
            "error: invalid args `first` for command `pair`: command pair missing required key "
            "first");
  // Arguments that are not an object leave every key missing.
  EXPECT_EQ(reply_text(call(d, "pair", Json::array({"x", true})).reply),
            "error: invalid args `first` for command `pair`: command pair missing required key "
            "first");
  // Of the three calls only the good one reached the body.
  EXPECT_EQ(runs, 1);
}

TEST(Wrappers, CallingWindowComesFromTheRequestAndTakesNoKey) {
  Dispatcher d;
  // Two parameters but one key: the window is filled in from the request, so "width" belongs to
  // the second parameter. The cast drops the decimals that std::to_string would print for a
  // double.
  add_sync(d, "fit", {"width"}, [](CallingWindow w, double width) {
    return w.label + ":" + std::to_string(static_cast<int>(width));
  });
  add_sync(d, "who", [](CallingWindow w) { return w.label; });
  EXPECT_EQ(reply_text(call(d, "fit", {{"width", 300}}, "overlay-lobby").reply),
            R"("overlay-lobby:300")");
  EXPECT_EQ(reply_text(call(d, "who", Json::object(), "main").reply), R"("main")");
}

// A body without a result and a successful Result<void> both answer null. An error and a thrown
// exception both become error replies, so a throwing body does not take the caller down.
TEST(Wrappers, BodyOutcomesBecomeReplies) {
  Dispatcher d;
  add_sync(d, "nothing", [] {});
  add_sync(d, "done", []() -> Result<void> { return {}; });
  add_sync(d, "refused", []() -> Result<void> {
    return fail(Error("the cause").context("That project is gone."));
  });
  // Json sorts its keys and OJson keeps them in the order they were added, so the same two fields
  // come back as a, b here and as b, a from the next command.
  add_sync(d, "sorted", []() -> Result<Json> { return Json{{"b", 1}, {"a", 2}}; });
  add_sync(d, "ordered", [] {
    OJson o;
    o["b"] = 1;
    o["a"] = 2;
    return o;
  });
  add_sync(d, "throws", []() -> Reply { throw std::runtime_error("disk on fire"); });
  EXPECT_EQ(reply_text(call(d, "nothing").reply), "null");
  EXPECT_EQ(reply_text(call(d, "done").reply), "null");
  // Only the outermost sentence of a chained error reaches the page.
  EXPECT_EQ(reply_text(call(d, "refused").reply), "error: That project is gone.");
  EXPECT_EQ(reply_text(call(d, "sorted").reply), R"({"a":2,"b":1})");
  EXPECT_EQ(reply_text(call(d, "ordered").reply), R"({"b":1,"a":2})");
  EXPECT_EQ(reply_text(call(d, "throws").reply), "error: disk on fire");
}

TEST(Wrappers, AsyncBodiesRunOnThePoolAndReplyFromThere) {
  Dispatcher d;
  // Atomic because the pool's thread raises it while the test's thread reads it.
  std::atomic<int> runs{0};
  auto caller = std::this_thread::get_id();
  add_async(d, "work", {"n"}, [&](std::uint64_t n) -> Result<Json> {
    ++runs;
    // Running on the caller's thread would show up as an error reply in place of 42.
    if (std::this_thread::get_id() == caller) return fail("ran on the caller's thread");
    return Json(n * 2);
  });
  add_async(d, "boom", [] { throw std::runtime_error("worker failed"); });
  EXPECT_EQ(reply_text(call(d, "work", {{"n", 21}}).reply), "42");
  EXPECT_EQ(reply_text(call(d, "boom").reply), "error: worker failed");

  // A bad argument is answered at once and the body never runs.
  bool replied_inline = false;
  // Calls invoke directly with a callback that sets a plain flag. Nothing waits for a reply here,
  // so the flag can be relied on after invoke returns only because a bad argument is answered on
  // the spot.
  d.invoke(Request{"work", {{"n", "x"}}, "main", [&](Reply r) {
                     replied_inline = true;
                     EXPECT_EQ(r.error().message(),
                               "invalid args `n` for command `work`: invalid value \"x\" for "
                               "field `n`, expected an integer");
                   }});
  EXPECT_TRUE(replied_inline);
  // The one run is that of the good call; the bad argument started none.
  EXPECT_EQ(runs.load(), 1);
}

TEST(Wrappers, RequestTasksReadTheirOwnArgumentsAndReplyOnce) {
  Dispatcher d;
  // No list of keys is given: the task gets the whole request, reads the arguments it wants and
  // must send the reply itself, also when reading fails.
  add_request_task(d, "marks", [](Request req) {
    auto file = read_arg<std::string>(req, "file");
    if (!file) return req.reply(std::unexpected(file.error()));
    req.reply(OJson(*file + " marked"));
    req.reply(OJson("a second reply"));  // dropped: the page waits for one answer
  });
  add_request_task(d, "throws", [](Request) { throw std::runtime_error("no marks"); });

  std::atomic<int> replies{0};
  // The reply may come from another thread after invoke has returned, so the test waits on the
  // future. A promise takes one value and throws on a second, which is why the callback sets it
  // for the first reply alone.
  std::promise<std::string> first;
  d.invoke(Request{"marks", {{"file", "a.mp4"}}, "main", [&](Reply r) {
                     if (replies++ == 0) first.set_value(reply_text(r));
                   }});
  EXPECT_EQ(first.get_future().get(), R"("a.mp4 marked")");
  EXPECT_EQ(reply_text(call(d, "marks").reply),
            "error: invalid args `file` for command `marks`: command marks missing required key "
            "file");
  EXPECT_EQ(reply_text(call(d, "throws").reply), "error: no marks");
  // Counts the replies to the first request only, because the later calls do not use that
  // callback.
  EXPECT_EQ(replies.load(), 1);
}

TEST(Wrappers, UnknownNamesAreNotHandledAndGetNoReply) {
  Dispatcher d;
  add_sync(d, "snapshot", [] { return true; });
  // Names must match exactly: another case, a space at either end, a mere prefix and an empty name
  // all miss "snapshot".
  for (const char* name : {"Snapshot", "snapshot ", " snapshot", "snap", "capture_start", ""}) {
    bool replied = false;
    // For an unknown name invoke returns false and leaves the callback alone, so telling the page
    // is up to the caller, with the text checked below.
    EXPECT_FALSE(d.invoke(Request{name, Json::object(), "main", [&](Reply) { replied = true; }}))
        << name;
    EXPECT_FALSE(replied);
  }
  EXPECT_EQ(unknown_command_message("capture_start"), "Command capture_start not found");
}

}  // namespace
}  // namespace brenx

namespace brenx {
namespace {

// An argument nested 100,000 levels deep once overflowed the stack while its error text was
// built: the sentence now shows only the start of the value.
TEST(Wrappers, DeeplyNestedArgumentGivesASentence) {
  Dispatcher d = kinds_dispatcher();
  Json deep = "x";
  for (int i = 0; i < 100'000; ++i) {
    Json outer = Json::array();
    // Moved, not copied: a copy would duplicate the whole nest built so far on each of the 100,000
    // passes.
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  Json args = Json::object();
  args["v"] = std::move(deep);
  // The value starts with 100,000 opening brackets, of which the sentence keeps 40 and then adds
  // three dots.
  EXPECT_EQ(reply_text(call(d, "text", std::move(args)).reply),
            "error: invalid args `v` for command `text`: invalid value " + std::string(40, '[') +
                "... for field `v`, expected a string");
  // The page's message itself never gets that far: the reader refuses it.
  std::string message = R"({"cmd":"text","args":{"v":)" + std::string(100'000, '[') +
                        std::string(100'000, ']') + "}}";
  // The text is refused for its depth while it is being read, so no command is looked up and no
  // argument converted.
  EXPECT_EQ(parse_strict(message).error().message(),
            "the value is nested more than 256 levels deep");
}

}  // namespace
}  // namespace brenx
