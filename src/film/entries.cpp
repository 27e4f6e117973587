/*
 * Lists the Film entries and works out when their recordings started. A listing reads the entries,
 * fills in missing play times and only then sorts, since the order rests on those times. A stamp
 * found in a name passes a digit and calendar check before it is converted to local time. The
 * folder sizes are summed over the list the caller passes in, so the caller decides what counts.
 */
#include "film/entries.hpp"

#include <algorithm>
#include <array>
#include <ctime>

#include "aim/store/files.hpp"
#include "clips/storage.hpp"
#include "common/files.hpp"

namespace brenx::film {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// Expects digits only; read_stamp checks them first and passes four at most, so the sum cannot
// overflow.
int number(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month indexes the array and must be 1 to 12 already; read_stamp tests it before it asks for
// the days.
int days_in(int y, int m) {
  constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[static_cast<std::size_t>(m - 1)];
}

struct Wall {
  int year, month, day, hour, minute, second;
};

// The wall time as an instant of the local time zone. mktime is asked with daylight-saving
// time off and on, and an answer counts only when localtime_r turns it back into the same wall
// time: a wall time that occurs twice gives two answers (the earlier wins), one the clocks skip
// gives none.
std::optional<std::int64_t> local_instant(const Wall& w) {
  std::optional<std::int64_t> best;
  for (int dst : {0, 1}) {
    std::tm t{};
    t.tm_year = w.year - 1900;
    t.tm_mon = w.month - 1;
    t.tm_mday = w.day;
    t.tm_hour = w.hour;
    t.tm_min = w.minute;
    t.tm_sec = w.second;
    t.tm_isdst = dst;
    std::time_t at = std::mktime(&t);
    std::tm back{};
    if (!localtime_r(&at, &back)) continue;
    // mktime moves a wall time that does not fit the flag: 12:00 in winter, asked as
    // daylight-saving time, typically comes back as 11:00 and is dropped here. Its error value -1
    // reads back as the last second before 1970 UTC, so it fails this test for other wall times.
    if (back.tm_year != w.year - 1900 || back.tm_mon != w.month - 1 || back.tm_mday != w.day ||
        back.tm_hour != w.hour || back.tm_min != w.minute || back.tm_sec != w.second)
      continue;
    std::int64_t s = static_cast<std::int64_t>(at);
    if (!best || s < *best) best = s;
  }
  if (!best) return std::nullopt;
  return *best * 1000;
}

std::optional<Wall> read_stamp(std::string_view s) {
  // Reads 15 characters unchecked, so the caller must pass that many. "20240229-183005" gives
  // 2024, 2, 29, 18, 30, 5 and passes, 2024 being a leap year; "20230229-183005" is refused.
  for (std::size_t i = 0; i < 15; ++i)
    if (i == 8 ? s[i] != '-' : !digit(s[i])) return std::nullopt;
  Wall w{number(s.substr(0, 4)), number(s.substr(4, 2)), number(s.substr(6, 2)),
         number(s.substr(9, 2)), number(s.substr(11, 2)), number(s.substr(13, 2))};
  if (w.month < 1 || w.month > 12 || w.day < 1 || w.day > days_in(w.year, w.month) || w.hour > 23 ||
      w.minute > 59 || w.second > 59)
    return std::nullopt;
  return w;
}

// The `started_at_ms` of the report's recording when it is an integer (signed 64-bit).
std::optional<std::int64_t> report_start(const std::optional<Json>& report) {
  if (!report || !report->is_object()) return std::nullopt;
  auto rec = report->find("recording");
  if (rec == report->end() || !rec->is_object()) return std::nullopt;
  auto at = rec->find("started_at_ms");
  if (at == rec->end()) return std::nullopt;
  // The unsigned case comes first because is_number_integer is true for unsigned values as well,
  // and one above INT64_MAX would turn negative in the cast.
  if (at->is_number_unsigned()) {
    auto u = at->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (at->is_number_integer()) return at->get<std::int64_t>();
  return std::nullopt;
}

std::int64_t sort_time(const Entry& e) { return e.played_ms > kBelievableAfterMs ? e.played_ms : e.created_ms; }

}  // namespace

std::optional<std::int64_t> local_stamp_ms(std::string_view stamp) {
  if (stamp.size() < 15) return std::nullopt;
  auto wall = read_stamp(stamp.substr(0, 15));
  if (!wall) return std::nullopt;
  return local_instant(*wall);
}

std::optional<std::int64_t> parse_stem_stamp(std::string_view text) {
  constexpr std::size_t kLen = 15;
  for (std::size_t pos = 0; pos + kLen <= text.size(); ++pos) {
    // A longer run of digits is not entered in its middle: in "120240229-183005" the stamp at
    // position 1 is skipped, and the text gives none.
    if (pos > 0 && digit(text[pos - 1])) continue;
    auto at = local_stamp_ms(text.substr(pos, kLen));
    // A valid stamp that is too old does not end the search; a later one may still count.
    if (at && *at > kBelievableAfterMs) return at;
  }
  return std::nullopt;
}

std::optional<std::int64_t> recording_started_ms(std::optional<std::int64_t> stored,
                                                 std::string_view recording, std::string_view key) {
  if (stored && *stored > kBelievableAfterMs) return stored;
  if (auto t = parse_stem_stamp(aim::recording_stem(recording))) return t;
  return parse_stem_stamp(key);
}

std::vector<Entry> list_film_entries(const fs::path& data) {
  std::vector<Entry> out;
  std::error_code ec;
  for (fs::directory_iterator it(film_root(data), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // An entry counts only in the folder its key names (read_film_entry checks the rest).
    if (!valid_film_key(name)) continue;
    if (auto e = read_film_entry(data, name)) out.push_back(std::move(*e));
  }
  for (Entry& e : out) {
    if (e.played_ms > kBelievableAfterMs) continue;
    auto stored = report_start(read_json_file(aim_report_path_for_key(data, e.key)));
    // The creation time is the last resort and is stored as the play time, so later listings need
    // not read the report again.
    std::int64_t t = recording_started_ms(stored, e.recording, e.key).value_or(e.created_ms);
    if (t <= kBelievableAfterMs) continue;
    // A failed write is tried again at the next listing.
    update_film_entry(data, e.key, [t](Entry& on_disk) { on_disk.played_ms = t; });
    // Set even when the write failed, so that this listing sorts by the time just found.
    e.played_ms = t;
  }
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
    auto ta = sort_time(a), tb = sort_time(b);
    if (ta != tb) return ta > tb;
    // Folders come in no fixed order and std::sort is not stable; the key keeps entries of equal
    // time in the same order at each listing.
    return a.key > b.key;
  });
  return out;
}

std::uint64_t film_entries_bytes(const fs::path& data, const std::vector<Entry>& entries) {
  std::uint64_t total = 0;
  for (const Entry& e : entries) total += path_bytes(film_dir(data, e.key));
  return total;
}

}  // namespace brenx::film
