#include "common/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "common/config.hpp"
#include "common/json_value.hpp"

namespace brenx {

namespace {
struct DuplicateKey {
  std::string key;
};
struct TooDeep {};
}  // namespace

std::size_t max_json_depth() { return config().json_max_depth; }

Result<Json> parse_strict(std::string_view text) {
  // One set of seen keys per open object; a duplicate aborts the parse.
  std::vector<std::unordered_set<std::string>> seen;
  const std::size_t cap = max_json_depth();
  Json::parser_callback_t cb = [&seen, cap](int depth, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::array_start:
        // `depth` counts the containers already open around this one.
        if (static_cast<std::size_t>(depth) >= cap) throw TooDeep{};
        break;
      case Json::parse_event_t::object_start:
        if (static_cast<std::size_t>(depth) >= cap) throw TooDeep{};
        seen.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!seen.empty()) seen.pop_back();
        break;
      case Json::parse_event_t::key: {
        auto key = parsed.get<std::string>();
        if (!seen.empty() && !seen.back().insert(key).second) throw DuplicateKey{key};
        break;
      }
      default:
        break;
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/true,
                       /*ignore_comments=*/false);
  } catch (const DuplicateKey& d) {
    return fail(fmt::format("duplicate field `{}`", d.key));
  } catch (const TooDeep&) {
    return fail(nested_too_deep_text());
  } catch (const Json::exception& e) {
    return fail(json_error_text(e));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

std::string json_error_text(const Json::exception& e) {
  // nlohmann's text starts with "[json.exception.parse_error.101] parse error at line 1, ...".
  std::string what = e.what();
  if (auto pos = what.find("] "); pos != std::string::npos) what = what.substr(pos + 2);
  // What follows quotes the input ("; last read: '...'", "parsing '1e999'"), which may be a
  // token or a password: an error text must never carry it into a log.
  for (std::string_view quoting : {"; last read:", " parsing '"})
    if (auto pos = what.find(quoting); pos != std::string::npos) what.resize(pos);
  return what;
}

std::string_view strip_bom(std::string_view text) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
    text.remove_prefix(3);
  return text;
}

bool is_valid_utf8(std::string_view s) {
  size_t i = 0, n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::string dump_pretty(const OJson& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }
std::string dump_compact(const OJson& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dump_pretty(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }
std::string dump_compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

namespace {

// Appends the compact text of `v` to `out` until `out` holds more than `budget` bytes. The value
// comes from outside and may be huge or deeply nested: every level adds at least one byte, so the
// budget also bounds the recursion.
void preview(const Json& v, std::string& out, std::size_t budget) {
  if (out.size() > budget) return;
  if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (out.size() > budget) return;
      if (!first) out += ',';
      first = false;
      preview(e, out, budget);
    }
    out += ']';
  } else if (v.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (out.size() > budget) return;
      if (!first) out += ',';
      first = false;
      out += Json(it.key()).dump(-1, ' ', false, Json::error_handler_t::replace);
      out += ':';
      preview(it.value(), out, budget);
    }
    out += '}';
  } else {
    // A long string is cut before it is printed; the cut may split a character, which the
    // printer then replaces.
    std::string text = v.is_string()
                           ? Json(v.get_ref<const std::string&>().substr(0, budget + 1))
                                 .dump(-1, ' ', false, Json::error_handler_t::replace)
                           : v.dump();
    out.append(text, 0, budget + 1 - std::min(out.size(), budget + 1));
  }
}

}  // namespace

namespace detail {
Error type_error(std::string_view field, std::string_view expected, const Json& got) {
  // Never the whole value: only what the message shows is ever printed.
  constexpr std::size_t kShown = 40;
  std::string shown;
  preview(got, shown, kShown);
  if (shown.size() > kShown) shown = shown.substr(0, kShown) + "...";
  return Error(fmt::format("invalid value {} for field `{}`, expected {}", shown, field, expected));
}
}  // namespace detail

Result<Slots> bind_fields(const Json& value, std::span<const Field> fields,
                          std::string_view record) {
  Slots slots(fields.size(), nullptr);
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string& key = it.key();
      for (size_t i = 0; i < fields.size(); ++i) {
        bool match = fields[i].name == key;
        for (auto alias : fields[i].aliases) match = match || alias == key;
        if (!match) continue;
        if (slots[i]) return fail(fmt::format("duplicate field `{}`", fields[i].name));
        slots[i] = &it.value();
        break;
      }
    }
  } else if (value.is_array()) {
    if (value.size() > fields.size())
      return fail(fmt::format("invalid length {}, expected {} with at most {} elements",
                              value.size(), record, fields.size()));
    for (size_t i = 0; i < value.size(); ++i) slots[i] = &value[i];
  } else {
    return fail(fmt::format("invalid type: expected {}", record));
  }
  for (size_t i = 0; i < fields.size(); ++i)
    if (fields[i].required && !slots[i])
      return fail(fmt::format("missing field `{}`", fields[i].name));
  return slots;
}

}  // namespace brenx
