#pragma once
// The strict JSON reader of the aim files. A report of a long match holds hundreds of thousands
// of values and must be read in a few milliseconds, so the text is parsed into a flat tree of
// nodes that point into the text (strings without escapes are not copied) instead of a generic
// JSON value. The rules are those of the record kit: one value and only white space after it, a
// key given twice in one object refused ("duplicate field `k`"), integers strict.
//
// Records are read through `bind`, which lays a record's keys over an object (by name, unknown
// keys skipped) or a positional array (by order, at least `min_array` values), and the `get`
// readers, which check each value's kind and range.
#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.hpp"
#include "common/files.hpp"

namespace brenx::aim {

// One value of a parsed document, 32 bytes: a long report holds about a million of them, and a
// larger node made the parse spend most of its time touching fresh memory.
struct JNode {
  enum class Kind : std::uint8_t { Null, Bool, Int, UInt, Float, Str, Arr, Obj };
  struct Ref {
    std::uint32_t off, len;  // into the document's text; off with the top bit set: unescaped text
  };
  Kind kind = Kind::Null;
  bool b = false;
  std::uint32_t size = 0;   // Arr/Obj: number of children
  std::uint32_t first = 0;  // Arr/Obj: index of the first child, 0 when empty
  std::uint32_t next = 0;   // the next sibling, 0 at the end
  union {
    std::int64_t i;    // Int: a negative integer
    std::uint64_t u;   // UInt: a non-negative integer
    double d;          // Float: written with a fraction or an exponent, or too large
    Ref str;           // Str: the unescaped text; Arr/Obj: the value's text as written
  };
  Ref key{0, 0};  // the key of this node inside its object
  JNode() : u(0) {}
};

class JDoc {
 public:
  // Parses one JSON value with only white space around it.
  static Result<JDoc> parse(std::string_view text);
  // The same, taking the text over instead of copying it.
  static Result<JDoc> parse_owned(std::string text);

  const JNode& root() const { return nodes_[1]; }

  // The text of a string, or the written text of an array or object.
  std::string_view str(const JNode& n) const { return view(n.str); }
  // The node's key inside its object.
  std::string_view key(const JNode& n) const { return view(n.key); }

  // The children of an array or object, in order.
  class Children {
   public:
    struct It {
      const JDoc* doc;
      std::uint32_t at;
      const JNode& operator*() const { return doc->nodes_[at]; }
      It& operator++() {
        at = doc->nodes_[at].next;
        return *this;
      }
      bool operator!=(const It& o) const { return at != o.at; }
    };
    It begin() const { return {doc_, first_}; }
    It end() const { return {doc_, 0}; }
    const JDoc* doc_;
    std::uint32_t first_;
  };
  Children children(const JNode& n) const { return {this, n.first}; }

  JDoc(JDoc&&) = default;
  JDoc& operator=(JDoc&&) = default;

 private:
  JDoc() = default;
  friend class Parser;
  std::string_view view(JNode::Ref r) const {
    if (r.off & 0x80000000u) return std::string_view(*extra_).substr(r.off & 0x7fffffffu, r.len);
    return std::string_view(*text_).substr(r.off, r.len);
  }
  std::unique_ptr<std::string> text_;   // own copy of the text
  std::unique_ptr<std::string> extra_;  // unescaped strings
  std::vector<JNode> nodes_;            // node 0 is unused so that 0 can mean "none"
};

struct Key {
  std::string_view name;
  bool required = false;
};

// The value of each key in declaration order, or nullptr where it is missing. A fixed array:
// a long report binds a few hundred thousand records, and a heap list for each was a tenth of
// the reading time.
inline constexpr std::size_t kMaxKeys = 32;
struct Bound {
  std::array<const JNode*, kMaxKeys> slot{};
  const JNode* operator[](std::size_t i) const { return slot[i]; }
};

// Object: keys matched exactly, unknown keys skipped, a repeated key refused, a missing required
// key "missing field `k`". Array: at least `min_array` and at most keys.size() values, else
// "invalid length {n}, expected {record} with {keys} elements". Any other value: "invalid type:
// expected {record}". `min_array` < 0 means "up to the last required key".
Result<Bound> bind_keys(const JDoc& doc, const JNode& n, std::span<const Key> keys,
                   std::string_view record, int min_array = -1);

Error kind_error(std::string_view field, std::string_view expected);

// Strict reading of one plain value: bool, integers of any width (range-checked, no fractions),
// double and float (any number), std::string, std::optional of these (null allowed), and
// std::vector of these.
template <class T>
Result<T> get(const JDoc& doc, const JNode& n, std::string_view field) {
  using K = JNode::Kind;
  if constexpr (std::is_same_v<T, bool>) {
    if (n.kind != K::Bool) return std::unexpected(kind_error(field, "a boolean"));
    return n.b;
  } else if constexpr (std::is_integral_v<T>) {
    using L = std::numeric_limits<T>;
    if (n.kind == K::UInt) {
      if (n.u > static_cast<std::uint64_t>(L::max()))
        return std::unexpected(kind_error(field, "an integer in range"));
      return static_cast<T>(n.u);
    }
    if (n.kind == K::Int) {
      if constexpr (std::is_unsigned_v<T>) {
        return std::unexpected(kind_error(field, "an unsigned integer"));
      } else {
        if (n.i < static_cast<std::int64_t>(L::min()))
          return std::unexpected(kind_error(field, "an integer in range"));
        return static_cast<T>(n.i);
      }
    }
    return std::unexpected(kind_error(field, "an integer"));
  } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
    switch (n.kind) {
      case K::Int: return static_cast<T>(n.i);
      case K::UInt: return static_cast<T>(n.u);
      case K::Float: return static_cast<T>(n.d);
      default: return std::unexpected(kind_error(field, "a number"));
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (n.kind != K::Str) return std::unexpected(kind_error(field, "a string"));
    return std::string(doc.str(n));
  } else if constexpr (requires { typename T::value_type; T{}.has_value(); }) {
    if (n.kind == K::Null) return T{};
    auto inner = get<typename T::value_type>(doc, n, field);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return T{std::move(*inner)};
  } else {
    if (n.kind != K::Arr) return std::unexpected(kind_error(field, "an array"));
    T out;
    out.reserve(n.size);
    for (const auto& c : doc.children(n)) {
      auto item = get<typename T::value_type>(doc, c, field);
      if (!item) return std::unexpected(std::move(item.error()));
      out.push_back(std::move(*item));
    }
    return out;
  }
}

// A list whose elements are read by `read_one(doc, node)` -> Result<E>.
template <class F>
auto get_list(const JDoc& doc, const JNode& n, std::string_view field, F read_one)
    -> Result<std::vector<typename std::invoke_result_t<F, const JDoc&, const JNode&>::value_type>> {
  using E = typename std::invoke_result_t<F, const JDoc&, const JNode&>::value_type;
  if (n.kind != JNode::Kind::Arr) return std::unexpected(kind_error(field, "an array"));
  std::vector<E> out;
  out.reserve(n.size);
  for (const auto& c : doc.children(n)) {
    auto item = read_one(doc, c);
    if (!item) return std::unexpected(std::move(item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

// The record in a file read by `parse(text)`, or none when the file is missing or does not
// parse: every reader of the aim files treats an unreadable file as absent.
template <class F>
auto read_record_file(const std::filesystem::path& path, F parse)
    -> std::optional<typename std::invoke_result_t<F, std::string_view>::value_type> {
  auto text = brenx::read_file(path);
  if (!text) return std::nullopt;
  auto r = parse(*text);
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace brenx::aim

// Binds a record's keys over node `n` as `slots`, or returns the error from the calling reader.
#define AIM_BIND(slots, d, n, keys, name, min)                                \
  auto slots##_r = ::brenx::aim::bind_keys((d), (n), (keys), (name), (min)); \
  if (!slots##_r) return std::unexpected(std::move(slots##_r.error()));     \
  const ::brenx::aim::Bound& slots = *slots##_r

// Reads bound slot `i` into `dest` with get<>; a missing slot leaves `dest` at its default.
#define AIM_GET(dest, doc, slots, i, name)                                                 \
  do {                                                                                     \
    if (const ::brenx::aim::JNode* aim_n_ = (slots)[i]) {                                  \
      auto aim_r_ = ::brenx::aim::get<std::decay_t<decltype(dest)>>((doc), *aim_n_, name); \
      if (!aim_r_) return std::unexpected(std::move(aim_r_.error()));                     \
      (dest) = std::move(*aim_r_);                                                         \
    }                                                                                      \
  } while (0)

// Reads bound slot `i` into `dest` with a record reader `fn(doc, node)`; missing leaves default.
#define AIM_REC(dest, doc, slots, i, fn)                               \
  do {                                                                 \
    if (const ::brenx::aim::JNode* aim_n_ = (slots)[i]) {              \
      auto aim_r_ = fn((doc), *aim_n_);                                \
      if (!aim_r_) return std::unexpected(std::move(aim_r_.error())); \
      (dest) = std::move(*aim_r_);                                     \
    }                                                                  \
  } while (0)
