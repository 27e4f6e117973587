#pragma once
// The loose reading of a JSON text: one value of any kind, taken as it comes (no record's rules),
// for files that are large and read often (aim reports, reviews, Film's status file) and for
// every answer from outside.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace simdjson::dom {
class parser;
}

namespace brenx {

// What a reader says of a value nested more than max_json_depth() levels deep: "the value is
// nested more than {} levels deep".
std::string nested_too_deep_text();

// True when no array or object in `value` lies inside max_json_depth() others, as every reader
// ensures of what it reads. For values that reach code without a reader (built by a caller):
// copying, comparing or printing one nested deeper recurses once per level. The walk keeps its
// own list of open containers and stops at the first one too deep, so any value may be asked about.
bool within_json_depth(const Json& value);

// Why a text did not read as one JSON value.
struct JsonRefusal {
  // The value is nested more than max_json_depth() levels deep; otherwise the text is not JSON.
  bool too_deep = false;
  // A sentence that quotes nothing of the text: nested_too_deep_text(), or why it is not JSON.
  std::string reason;
};
using JsonRead = std::expected<Json, JsonRefusal>;

// Where a part of a value lies that a reader never looks at: object keys from the top, with "*"
// for every element of an array ({"fights", "*", "sight", "track"}).
using JsonPath = std::vector<std::string_view>;

// Reads JSON texts one after another, keeping its buffers from one to the next (a long match's
// report needs some 40 MB of them, which the system would otherwise map and fault in anew for
// every report). One value of any kind followed only by white space, or none when the text is not
// JSON or is nested more than max_json_depth() levels deep. A key given twice keeps its last
// value and non-negative integers are unsigned, as in nlohmann's own parse; a leading UTF-8
// byte-order mark is skipped. simdjson parses, several times faster than nlohmann, and its value
// becomes a Json. The parts at `left_out` are checked like the rest but not turned into values,
// which is most of the cost: the value has them missing (unless the text holds an integer beyond
// 64 bits, which simdjson refuses and nlohmann's parser then reads, whole).
class JsonReader {
 public:
  JsonReader();
  ~JsonReader();
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  std::optional<Json> parse(std::string_view text, std::span<const JsonPath> left_out = {});
  // The same, with the reason when the text is refused.
  JsonRead read(std::string_view text, std::span<const JsonPath> left_out = {});
  // The file's text parsed; none also when it cannot be read.
  std::optional<Json> read_file(const std::filesystem::path& path, std::span<const JsonPath> left_out = {});

 private:
  // Parses the first `size` bytes of buffer_, which has simdjson's padding after them.
  JsonRead parse_buffer(std::size_t size, std::span<const JsonPath> left_out);

  std::unique_ptr<simdjson::dom::parser> parser_;
  std::string buffer_;
};

// One text read by a reader of its own.
std::optional<Json> parse_json_value(std::string_view text);

// The same reading with the reason when it fails. Every answer from outside (the service, the
// Riot Client, Riot's services, the music library) is read this way: a value nested too deep is
// refused here, before anything copies, compares or prints it.
JsonRead read_json_text(std::string_view text);

// The same reading by nlohmann's parser alone: what the reader falls back on for integers beyond
// 64 bits (nlohmann reads them as floats, simdjson refuses them), and the reading it must equal,
// but for one thing: nlohmann takes a NUL byte for the end of the text and ignores what follows,
// where the reader refuses the text.
std::optional<Json> parse_json_value_slowly(std::string_view text);

}  // namespace brenx
