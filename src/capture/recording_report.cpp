/*
 * Boils the outcome of one match recording down to a single JSON object. The stopped status, when
 * there is one, decides between success and failure; without it the reason and error come from the
 * match state. Free text and the fallback list are capped, which bounds their share of the report.
 */
#include "capture/recording_report.hpp"

#include <cmath>
#include <string>
#include <string_view>

#include "capture/redact.hpp"
#include "common/unicode.hpp"
#include "common/version.hpp"

namespace brenx {

namespace {

constexpr std::size_t kMaxFallbacks = 12;
constexpr std::size_t kMaxErrorChars = 300;
constexpr std::size_t kMaxQueueChars = 40;

}  // namespace

Json recording_report(const MatchRecordingState& st, const std::optional<CaptureStatus>& stopped) {
  bool started = false;
  Json reason = nullptr;
  Json error = nullptr;
  // A stop that carries an error counts as not started, even if frames arrived: 12 frames give
  // "no_output", while zero or an absent count gives "no_frames".
  if (stopped && !stopped->error) {
    started = true;
    if (st.started_late) reason = "late_start";
  } else if (stopped) {
    reason = stopped->frames.value_or(0) > 0 ? "no_output" : "no_frames";
    error = *stopped->error;
  } else {
    reason = st.reason.value_or("start_failed");
    if (st.last_error) error = *st.last_error;
  }
  // Redaction runs before the cut, so a path straddling the limit is still matched whole.
  if (error.is_string())
    error = std::string(
        first_scalars(redact_user_paths(error.get_ref<const std::string&>()), kMaxErrorChars));

  Json fallbacks = Json::array();
  for (std::size_t i = 0; i < st.items.size() && i < kMaxFallbacks; ++i)
    fallbacks.push_back(Json{{"encoder", st.items[i].encoder}, {"code", st.items[i].code}});

  Json duration = 0;
  if (stopped && stopped->seconds) {
    // Keeps one decimal, so 12.34 becomes 12.3; JSON has no NaN or infinity, hence null.
    double s = std::round(*stopped->seconds * 10.0) / 10.0;
    duration = std::isfinite(s) ? Json(s) : Json(nullptr);
  }
  return Json{{"matchId", nullptr},
              {"started", started},
              {"reason", reason},
              {"lateStart", st.started_late},
              {"encoder", stopped && stopped->backend ? Json(*stopped->backend) : Json(nullptr)},
              {"fallbacks", std::move(fallbacks)},
              {"bytes", stopped ? stopped->bytes.value_or(0) : 0},
              {"durationS", duration},
              {"error", error},
              {"version", std::string(kAppVersion)},
              {"queue",
               st.queue ? Json(std::string(first_scalars(*st.queue, kMaxQueueChars))) : Json(nullptr)}};
}

}  // namespace brenx
