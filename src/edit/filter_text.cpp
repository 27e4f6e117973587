#include "edit/filter_text.hpp"

#include <fmt/format.h>

#include <cassert>
#include <algorithm>
#include <cmath>
#include <string>

namespace brenx {

std::string fmt_num(double x) {
  std::string s = fmt::format("{:.4f}", x);
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  if (s.empty() || s == "-0") return "0";
  return s;
}

std::string fixed(double x, int decimals) { return fmt::format("{:.{}f}", x, decimals); }

std::string quote_expr(std::string_view expr) {
  std::string out = "'";
  for (char c : expr) {
    if (c == ',') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

double effect_ease_seconds(std::string_view kind) {
  if (kind == "smoothzoom") return 0.2;
  if (kind == "flash") return 0.07;
  return 0.09;
}

std::string push_script_file(std::vector<ScriptFile>& scripts, std::string_view prefix,
                             std::string text) {
  std::string name = fmt::format("{}-{}.txt", prefix, scripts.size());
  scripts.push_back({name, std::move(text)});
  return name;
}

std::string join_texts(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string time_to_register(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == 'T')
      out += "ld(0)";
    else
      out += c;
  }
  return out;
}

std::string still_source(std::string_view source, double fps) {
  // Half a frame: the source gives its first frame and ends before its second.
  return fmt::format("{}:r={}:d={}", source, fmt_num(fps), fmt_num(0.5 / fps));
}

std::string hold_still(double seconds, double fps) {
  // A source of `seconds` ends at the first frame whose time (in the microseconds ffmpeg counts
  // in) reaches the duration as written. Nothing lasts beyond a day; the cap keeps the count small.
  const double s = std::isfinite(seconds) ? std::clamp(seconds, 0.0, 86400.0) : 0.0;
  const long long end = std::llround(std::stod(fmt_num(s)) * 1e6);
  auto at = [&](long long n) { return std::llround(static_cast<double>(n) * 1e6 / fps); };
  long long frames = std::max(1LL, static_cast<long long>(std::ceil(end * fps / 1e6)));
  while (frames > 1 && at(frames - 1) >= end) --frames;
  while (at(frames) < end) ++frames;
  return fmt::format("tpad=stop={}:stop_mode=clone", frames - 1);
}

std::string work_file_ref(std::string_view name) {
  for ([[maybe_unused]] char c : name)
    assert((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '-' || c == '_');
  return fmt::format("'{}'", name);
}

}  // namespace brenx
