/*
 * Carries a render's cancel and progress between threads. The runner stores its child process in
 * the job and takes it back to wait for it, while a cancel sets the flag and kills whatever child
 * is stored. Progress lines become seconds, then whole percentages for a callback. A cancel finds
 * its job through the latest slot or through the map keyed by file and preview, both guarded by
 * `slot_mu`.
 */
#include "edit/render_job.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <map>
#include <utility>
#include <string>

#include "app/shell_api.hpp"
#include "common/text.hpp"
#include "edit/probe.hpp"

namespace brenx {

void RenderJob::cancel() {
  // The flag is set before the lock is taken, and `store_child` stores before it reads the flag.
  // Whichever side comes first, the other sees its mark, so no stored child escapes a cancel.
  cancel_.exchange(true);
  std::lock_guard lock(mu_);
  // A child that has already ended counts as killed.
  if (child_) child_->kill();
}

void RenderJob::store_child(std::shared_ptr<Child> child) {
  {
    // The lock ends before the flag is checked, because `cancel` takes the same mutex and it is
    // not recursive.
    std::lock_guard lock(mu_);
    child_ = std::move(child);
  }
  // A cancel that arrived before the child existed kills it the moment it is stored.
  if (cancel_.load()) cancel();
}

std::shared_ptr<Child> RenderJob::take_child() {
  std::lock_guard lock(mu_);
  // Leaves null behind, so a cancel that comes later only sets the flag and has no child to kill.
  return std::exchange(child_, nullptr);
}

void cancel_job(RenderJob& job) { job.cancel(); }

Error export_cancelled() { return Error(ErrorKind::Cancelled, 0, kExportCancelled); }

namespace {

std::optional<std::int64_t> parse_i64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  if (negative) {
    if (v > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
    // The magnitude may be one more than INT64_MAX, so it is lowered by one before the cast and
    // the one is taken off again after negating. INT64_MIN thus parses without overflow.
    return v == 0 ? 0 : -static_cast<std::int64_t>(v - 1) - 1;
  }
  if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

}  // namespace

std::optional<double> parse_progress_line(std::string_view line) {
  line = trim_space(line);
  auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view key = line.substr(0, eq);
  std::string_view value = trim_space(line.substr(eq + 1));
  if (key == "out_time") {
    double hms[3];
    for (int i = 0; i < 3; ++i) {
      auto colon = value.find(':');
      // Hours and minutes must each end in a colon, so "N/A" gives none, while "00:01:02.5" gives
      // 62.5.
      if (i < 2 && colon == std::string_view::npos) return std::nullopt;
      auto v = plain_f64(value.substr(0, colon));
      if (!v) return std::nullopt;
      hms[i] = *v;
      value = colon == std::string_view::npos ? std::string_view{} : value.substr(colon + 1);
    }
    return hms[0] * 3600 + hms[1] * 60 + hms[2];
  }
  if (key == "out_time_us" || key == "out_time_ms") {
    auto v = parse_i64(value);
    if (!v || *v < 0) return std::nullopt;
    return static_cast<double>(*v) / 1'000'000.0;
  }
  return std::nullopt;
}

ProgressMeter::ProgressMeter(double expected_seconds, std::function<void(double)> callback)
    : expected_(std::max(expected_seconds, 0.1)), callback_(std::move(callback)) {}

void ProgressMeter::feed(double seconds) {
  double p = std::clamp(seconds / expected_ * 100.0, 0.0, 99.0);
  // With 20 seconds expected, 0.5 seconds is 2.5 percent and reports 2; the next report comes at 3
  // percent or more. Times that go backwards report nothing.
  if (p - last_ >= 1) {
    last_ = std::floor(p);
    if (callback_) callback_(last_);
  }
}

namespace {

std::mutex slot_mu;
std::shared_ptr<RenderJob> slot_job;

}  // namespace

void set_clip_render_job(std::shared_ptr<RenderJob> job) {
  std::lock_guard lock(slot_mu);
  slot_job = std::move(job);
}

std::shared_ptr<RenderJob> start_clip_render_job() {
  auto job = std::make_shared<RenderJob>();
  set_clip_render_job(job);
  return job;
}

bool clips_render_cancel() {
  std::lock_guard lock(slot_mu);
  if (!slot_job) return false;
  slot_job->cancel();
  return true;
}

namespace {

// Held only while the job lives: a finished render leaves nothing behind.
std::map<std::pair<std::string, bool>, std::weak_ptr<RenderJob>> named_jobs;

}  // namespace

void name_clip_render_job(const std::string& file, bool preview, const std::shared_ptr<RenderJob>& job) {
  std::lock_guard lock(slot_mu);
  // Entries of ended jobs are cleared at each naming, so the map does not grow with every clip
  // rendered.
  std::erase_if(named_jobs, [](const auto& entry) { return entry.second.expired(); });
  named_jobs[{file, preview}] = job;
}

bool clips_render_cancel(const std::string& file, bool preview) {
  std::lock_guard lock(slot_mu);
  auto it = named_jobs.find({file, preview});
  auto job = it == named_jobs.end() ? nullptr : it->second.lock();
  if (!job) return false;
  job->cancel();
  return true;
}

void emit_render_progress(ShellApi& shell, double pct) {
  Json payload = Json::object();
  payload["pct"] = std::isfinite(pct) ? Json(pct) : Json(nullptr);
  shell.emit("clips-render-progress", payload);
}

}  // namespace brenx
