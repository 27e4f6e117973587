#pragma once
// A script's value in a real WebKitGTK page, as text, for the tests that run the program's pages
// in their own process. The script's result is read when the page answers; the GTK main loop runs
// meanwhile, so the page keeps working. An empty text when the script fails or gives nothing,
// or when the page gives no answer within the limit; the test's output then shows where the
// web process's threads stood.
#include <string>

#include <webkit2/webkit2.h>

#include "kit/gtk_desktop.hpp"
#include "kit/thread_stacks.hpp"

namespace brenx::test {

inline std::string page_eval(WebKitWebView* view, const std::string& js, int limit_ms = 10000) {
  struct Job {
    bool done = false;
    bool abandoned = false;
    std::string out;
  };
  // On the heap: a page that answers after the limit still finds its record, and frees it.
  auto* job = new Job;
  webkit_web_view_evaluate_javascript(
      view, js.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* j = static_cast<Job*>(data);
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
        if (j->abandoned) {
          if (v) g_object_unref(v);
          delete j;
          return;
        }
        if (v) {
          char* s = jsc_value_to_string(v);
          j->out = s ? s : "";
          g_free(s);
          g_object_unref(v);
        }
        j->done = true;
      },
      job);
  if (!pump_until([&] { return job->done; }, limit_ms)) {
    job->abandoned = true;
    report_stuck_web_processes("A page read got no answer in " + std::to_string(limit_ms) + " ms");
    return "";
  }
  std::string out = std::move(job->out);
  delete job;
  return out;
}

}  // namespace brenx::test
