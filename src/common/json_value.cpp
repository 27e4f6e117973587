#include "common/json_value.hpp"

#include <fcntl.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/files.hpp"

namespace brenx {

namespace {

struct TooDeep {};

using Element = simdjson::dom::element;
using Type = simdjson::dom::element_type;

bool is_container(Type t) { return t == Type::ARRAY || t == Type::OBJECT; }

// A container with `cap` others around it is refused, as the strict reader refuses it (simdjson
// counts levels otherwise and lets one more level through).
void check_depth(Type t, std::size_t open, std::size_t cap) {
  if (is_container(t) && open >= cap) throw TooDeep{};
}

// Checks the depth of a part that is left out, without making a value of it.
void check_left_out(Element e, std::size_t open, std::size_t cap) {
  const Type t = e.type();
  check_depth(t, open, cap);
  if (t == Type::ARRAY) {
    const simdjson::dom::array a = e.get_array().value_unsafe();
    for (Element v : a) check_left_out(v, open + 1, cap);
  } else if (t == Type::OBJECT) {
    const simdjson::dom::object o = e.get_object().value_unsafe();
    for (simdjson::dom::key_value_pair kv : o) check_left_out(kv.value, open + 1, cap);
  }
}

// simdjson's value as the kit's. Non-negative integers become unsigned and equal keys keep the
// last value, as in nlohmann's own parse, so both readings give the same value.
class Converter {
 public:
  Converter(std::span<const JsonPath> left_out, std::size_t cap) : left_out_(left_out), cap_(cap) {
    if (left_out_.size() > 64) throw std::invalid_argument("at most 64 parts are left out");
  }

  // `open` is the number of containers around `e`; `live` has a bit for each left-out path whose
  // first `open` steps lead here.
  Json convert(Element e, std::size_t open, std::uint64_t live) const {
    const Type t = e.type();
    check_depth(t, open, cap_);
    switch (t) {
      case Type::ARRAY: {
        Json out = Json::array();
        auto& items = out.get_ref<Json::array_t&>();
        const simdjson::dom::array a = e.get_array().value_unsafe();
        items.reserve(a.size());
        const std::uint64_t next = live ? step(live, open, "*") : 0;
        const bool skip = live && ends(live, open, "*");
        for (Element v : a) {
          if (skip) {
            check_left_out(v, open + 1, cap_);
            continue;
          }
          items.push_back(convert(v, open + 1, next));
        }
        return out;
      }
      case Type::OBJECT: {
        Json out = Json::object();
        auto& members = out.get_ref<Json::object_t&>();
        const simdjson::dom::object o = e.get_object().value_unsafe();
        for (simdjson::dom::key_value_pair kv : o) {
          if (live && ends(live, open, kv.key)) {
            check_left_out(kv.value, open + 1, cap_);
            // A key given twice: the kept value is the last, and this one is left out.
            members.erase(std::string(kv.key));
            continue;
          }
          members.insert_or_assign(std::string(kv.key), convert(kv.value, open + 1, live ? step(live, open, kv.key) : 0));
        }
        return out;
      }
      case Type::INT64: {
        const std::int64_t v = e.get_int64().value_unsafe();
        return v >= 0 ? Json(static_cast<std::uint64_t>(v)) : Json(v);
      }
      case Type::UINT64:
        return Json(e.get_uint64().value_unsafe());
      case Type::DOUBLE:
        return Json(e.get_double().value_unsafe());
      case Type::STRING:
        return Json(std::string(e.get_string().value_unsafe()));
      case Type::BOOL:
        return Json(e.get_bool().value_unsafe());
      case Type::NULL_VALUE:
        break;
    }
    return Json(nullptr);
  }

  std::uint64_t all() const { return left_out_.empty() ? 0 : (~std::uint64_t{0} >> (64 - left_out_.size())); }

 private:
  // The paths of `live` that go on below step `open` through `name`.
  std::uint64_t step(std::uint64_t live, std::size_t open, std::string_view name) const {
    std::uint64_t next = 0;
    for (std::size_t i = 0; i < left_out_.size(); ++i)
      if ((live >> i & 1) && left_out_[i].size() > open + 1 && left_out_[i][open] == name) next |= std::uint64_t{1} << i;
    return next;
  }
  // Whether a path of `live` ends at step `open` with `name`: that part is left out.
  bool ends(std::uint64_t live, std::size_t open, std::string_view name) const {
    for (std::size_t i = 0; i < left_out_.size(); ++i)
      if ((live >> i & 1) && left_out_[i].size() == open + 1 && left_out_[i][open] == name) return true;
    return false;
  }

  std::span<const JsonPath> left_out_;
  std::size_t cap_;
};

// Reads the whole file into `buf`, whose storage is kept from one file to the next, leaving
// simdjson's padding after the bytes; answers their number.
std::optional<std::size_t> read_padded(const std::filesystem::path& path, std::string& buf) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // The whole file in one read when its size is known, and one more to see its end.
  struct stat st {};
  std::size_t room = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 65536;
  std::size_t size = 0;
  for (;;) {
    buf.resize(size + room + simdjson::SIMDJSON_PADDING);
    const ssize_t n = ::read(fd, buf.data() + size, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
    room -= static_cast<std::size_t>(n);
    if (room == 0) room = 65536;
  }
  ::close(fd);
  return size;
}

// nlohmann's parser alone, with the same cap.
JsonRead read_slowly(std::string_view text) {
  const std::size_t cap = max_json_depth();
  Json::parser_callback_t deep = [cap](int depth, Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        static_cast<std::size_t>(depth) >= cap)
      throw TooDeep{};
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), deep);
  } catch (const TooDeep&) {
    return std::unexpected(JsonRefusal{true, nested_too_deep_text()});
  } catch (const Json::exception& e) {
    return std::unexpected(JsonRefusal{false, json_error_text(e)});
  } catch (const std::exception& e) {
    return std::unexpected(JsonRefusal{false, e.what()});
  }
}

std::optional<Json> value_of(JsonRead&& r) {
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace

JsonReader::JsonReader() : parser_(std::make_unique<simdjson::dom::parser>()) {}
JsonReader::~JsonReader() = default;

std::optional<Json> JsonReader::parse(std::string_view text, std::span<const JsonPath> left_out) {
  return value_of(read(text, left_out));
}

JsonRead JsonReader::read(std::string_view text, std::span<const JsonPath> left_out) {
  buffer_.assign(text);
  buffer_.resize(text.size() + simdjson::SIMDJSON_PADDING);
  return parse_buffer(text.size(), left_out);
}

std::optional<Json> JsonReader::read_file(const std::filesystem::path& path, std::span<const JsonPath> left_out) {
  const auto size = read_padded(path, buffer_);
  if (!size) return std::nullopt;
  return value_of(parse_buffer(*size, left_out));
}

JsonRead JsonReader::parse_buffer(std::size_t size, std::span<const JsonPath> left_out) {
  const std::string_view text = strip_bom(std::string_view(buffer_.data(), size));
  // The same cap as the strict reader: a deeply nested file must not exhaust the stack of
  // whoever prints or walks the value. simdjson counts a value inside `cap` containers as one
  // level deeper than the cap; the conversion holds the exact cap.
  const std::size_t cap = max_json_depth();
  if (parser_->capacity() < text.size() || parser_->max_depth() != cap + 1)
    if (const auto err = parser_->allocate(text.size(), cap + 1); err != simdjson::SUCCESS)
      return std::unexpected(JsonRefusal{false, simdjson::error_message(err)});
  Element root;
  const auto err = parser_->parse(text.data(), text.size(), /*realloc_if_needed=*/false).get(root);
  // nlohmann's parser ends the text at a NUL byte, whatever follows; JSON has no place for one.
  if (err == simdjson::NUMBER_ERROR && text.find('\0') == std::string_view::npos) return read_slowly(text);
  if (err == simdjson::DEPTH_ERROR)
    return std::unexpected(JsonRefusal{true, nested_too_deep_text()});
  if (err != simdjson::SUCCESS)
    return std::unexpected(JsonRefusal{false, simdjson::error_message(err)});
  try {
    const Converter c(left_out, cap);
    return c.convert(root, 0, c.all());
  } catch (const std::invalid_argument&) {
    throw;  // the caller's mistake
  } catch (const TooDeep&) {
    return std::unexpected(JsonRefusal{true, nested_too_deep_text()});
  } catch (...) {
    return std::unexpected(JsonRefusal{false, "the value is too large to hold"});  // out of memory
  }
}

std::optional<Json> parse_json_value(std::string_view text) { return JsonReader().parse(text); }

std::string nested_too_deep_text() {
  return fmt::format("the value is nested more than {} levels deep", max_json_depth());
}

bool within_json_depth(const Json& value) {
  const std::size_t cap = max_json_depth();
  // The containers met and not yet looked into, each with the number of containers around it.
  std::vector<std::pair<const Json*, std::size_t>> open;
  auto meet = [&](const Json& v, std::size_t around) {
    if (!v.is_structured()) return true;
    if (around >= cap) return false;
    open.emplace_back(&v, around);
    return true;
  };
  if (!meet(value, 0)) return false;
  while (!open.empty()) {
    const auto [v, around] = open.back();
    open.pop_back();
    if (v->is_array()) {
      for (const Json& e : v->get_ref<const Json::array_t&>())
        if (!meet(e, around + 1)) return false;
    } else {
      for (const auto& [key, e] : v->get_ref<const Json::object_t&>())
        if (!meet(e, around + 1)) return false;
    }
  }
  return true;
}

JsonRead read_json_text(std::string_view text) { return JsonReader().read(text); }

std::optional<Json> parse_json_value_slowly(std::string_view text) {
  return value_of(read_slowly(text));
}

}  // namespace brenx
