/*
 * Parses strict JSON text into a flat list of nodes and lays a record's keys over one of them.
 * JDoc::parse_owned takes over the text, and a Parser walks it once, appending each value to the
 * list before its children. Nodes refer to each other by index and to their text by offset and
 * length, with unescaped strings gathered in a second buffer. bind_keys then turns an object or a
 * positional array into slots that point at those nodes, so the document must outlive the slots.
 */
#include "aim/store/json_in.hpp"

#include <fmt/format.h>

#include <charconv>

#include "common/json.hpp"

namespace brenx::aim {

// Hostile or damaged files must not exhaust the stack.
constexpr int kMaxDepth = 200;

// Record keys are short and mostly differ in length or first letter; testing those first spares
// a library call for most of the comparisons, which are the parse's most frequent step.
inline bool same_key(std::string_view a, std::string_view b) {
  // The empty test comes before a[0], because an empty view has no first character to read.
  return a.size() == b.size() && (a.empty() || (a[0] == b[0] && a == b));
}

// Recursive descent over the document's own text: p_ moves forward from base_ to end_, and errors
// are passed up at once. It keeps a reference to the document and raw pointers into its text, so
// both must stay in place while it runs.
class Parser {
 public:
  Parser(JDoc& doc, std::string_view text)
      : doc_(doc), base_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  Result<void> run() {
    // Offsets must fit in 31 bits, because the top bit of Ref::off marks text in the second
    // buffer.
    if (end_ - p_ >= 0x7fffffff) return fail("the file is too large");
    // About one value per eight bytes of compact JSON. (Reserving for the worst case, one value
    // per two bytes, made every large read map and touch fresh memory: slower, not faster.)
    doc_.nodes_.reserve(16 + static_cast<std::size_t>(end_ - p_) / 8);
    // With this slot taken, the root lands at index 1, where root() expects it.
    doc_.nodes_.emplace_back();  // index 0: "none"
    skip_ws();
    if (auto r = value(0); !r) return r;
    skip_ws();
    if (p_ != end_) return fail("trailing characters after the JSON value");
    return {};
  }

 private:
  std::uint32_t off(const char* at) const { return static_cast<std::uint32_t>(at - base_); }

  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  Result<void> literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
      return fail("invalid literal");
    p_ += word.size();
    return {};
  }

  // Writes one code point as one to four bytes, six bits in each byte after the first. U+20AC
  // becomes E2 82 AC. The caller has already joined surrogate pairs and refused lone halves.
  static void put_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  // Works in two steps: find the closing quote while noting escapes and non-ASCII bytes, then
  // decode only if there was an escape. A plain string costs no copy, and pure ASCII skips the
  // UTF-8 check.
  Result<JNode::Ref> string() {
    ++p_;  // opening quote
    const char* start = p_;
    bool escaped = false;
    bool high = false;
    while (p_ != end_ && *p_ != '"') {
      auto c = static_cast<unsigned char>(*p_);
      if (c < 0x20) return fail("control character in a string");
      if (c >= 0x80) high = true;
      if (c == '\\') {
        escaped = true;
        // Stepping over the next byte keeps an escaped quote from ending the string. It also means
        // raw cannot end in a lone backslash, so the decoder below can read the byte after each
        // one. That byte is judged there.
        ++p_;
        if (p_ == end_) break;
      }
      ++p_;
    }
    if (p_ == end_) return fail("unterminated string");
    std::string_view raw(start, static_cast<std::size_t>(p_ - start));
    ++p_;
    if (high && !is_valid_utf8(raw)) return fail("invalid UTF-8 in a string");
    if (!escaped) return JNode::Ref{off(start), static_cast<std::uint32_t>(raw.size())};
    if (!doc_.extra_) doc_.extra_ = std::make_unique<std::string>();
    std::string& out = *doc_.extra_;
    // An offset rather than a pointer, since the buffer may move as later strings are appended.
    auto from = static_cast<std::uint32_t>(out.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
      char c = raw[i];
      if (c != '\\') {
        out += c;
        continue;
      }
      char e = raw[++i];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto hex4 = [&](std::size_t at) -> std::optional<std::uint32_t> {
            if (at + 4 > raw.size()) return std::nullopt;
            std::uint32_t v = 0;
            auto r = std::from_chars(raw.data() + at, raw.data() + at + 4, v, 16);
            // from_chars stops at the first character that is not a hex digit, so the end pointer
            // must show that all four were used.
            if (r.ec != std::errc{} || r.ptr != raw.data() + at + 4) return std::nullopt;
            return v;
          };
          auto cp = hex4(i + 1);
          if (!cp) return fail("invalid \\u escape");
          // Leaves i on the last hex digit; the loop's own increment moves past it.
          i += 4;
          std::uint32_t code = *cp;
          if (code >= 0xD800 && code <= 0xDBFF) {
            if (i + 2 < raw.size() && raw[i + 1] == '\\' && raw[i + 2] == 'u') {
              auto lo = hex4(i + 3);
              if (!lo || *lo < 0xDC00 || *lo > 0xDFFF) return fail("invalid surrogate pair");
              // Each half carries ten bits. D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
              code = 0x10000 + ((code - 0xD800) << 10) + (*lo - 0xDC00);
              // Six characters more: the backslash, the u and four digits of the second half.
              i += 6;
            } else {
              return fail("invalid surrogate pair");
            }
          } else if (code >= 0xDC00 && code <= 0xDFFF) {
            return fail("invalid surrogate pair");
          }
          put_utf8(out, code);
          break;
        }
        default:
          return fail("invalid escape in a string");
      }
    }
    // The second buffer has the same 31-bit limit as the text, and it is shared by all unescaped
    // strings of the document.
    if (out.size() >= 0x7fffffff) return fail("the file is too large");
    return JNode::Ref{from | 0x80000000u, static_cast<std::uint32_t>(out.size() - from)};
  }

  // Checks the JSON grammar by hand, because from_chars would also take forms such as "1." or
  // "007". After a leading zero the digits stop, so "01" yields 0 and the caller then fails on the
  // "1". The kind follows the spelling: 5 is UInt, -5 is Int and 5.0 is Float.
  Result<void> number(JNode& n) {
    const char* start = p_;
    if (p_ != end_ && *p_ == '-') ++p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return fail("invalid number");
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    bool integral = true;
    if (p_ != end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return fail("invalid number");
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return fail("invalid number");
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (integral) {
      if (*start == '-') {
        std::int64_t v = 0;
        auto r = std::from_chars(start, p_, v);
        if (r.ec == std::errc{} && r.ptr == p_) {
          if (v < 0) {
            n.kind = JNode::Kind::Int;
            n.i = v;
          } else {  // "-0"
            // Stored as UInt, which keeps Int for negative values only and lets unsigned fields
            // accept it.
            n.kind = JNode::Kind::UInt;
            n.u = 0;
          }
          return {};
        }
      } else {
        std::uint64_t v = 0;
        auto r = std::from_chars(start, p_, v);
        if (r.ec == std::errc{} && r.ptr == p_) {
          n.kind = JNode::Kind::UInt;
          n.u = v;
          return {};
        }
      }
    }
    // Fractions, exponents and integers beyond 64 bits are floats; integer fields refuse them.
    double d = 0;
    auto r = std::from_chars(start, p_, d);
    if (r.ec != std::errc{} && r.ec != std::errc::result_out_of_range) return fail("invalid number");
    n.kind = JNode::Kind::Float;
    n.d = d;
    return {};
  }

  // Parses one value into a new node; its index goes to `out`.
  Result<void> value(int depth, std::uint32_t* out = nullptr) {
    // The root has depth 0, so a value at depth 200 is still read and one at 201 is refused.
    if (depth > kMaxDepth) return fail("nesting too deep");
    if (p_ == end_) return fail("unexpected end of input");
    // Keep the index, not a reference: parsing children grows the list and may move its nodes.
    auto idx = static_cast<std::uint32_t>(doc_.nodes_.size());
    doc_.nodes_.emplace_back();
    if (out) *out = idx;
    char c = *p_;
    switch (c) {
      case 'n':
        return literal("null");
      case 't':
        // Kind and value are set before the word is checked; if the check fails, the error
        // discards the whole document.
        doc_.nodes_[idx].kind = JNode::Kind::Bool;
        doc_.nodes_[idx].b = true;
        return literal("true");
      case 'f':
        doc_.nodes_[idx].kind = JNode::Kind::Bool;
        return literal("false");
      case '"': {
        auto s = string();
        if (!s) return std::unexpected(std::move(s.error()));
        doc_.nodes_[idx].kind = JNode::Kind::Str;
        doc_.nodes_[idx].str = *s;
        return {};
      }
      case '[':
      case '{': {
        bool is_obj = c == '{';
        const char* open = p_;
        doc_.nodes_[idx].kind = is_obj ? JNode::Kind::Obj : JNode::Kind::Arr;
        ++p_;
        skip_ws();
        char close = is_obj ? '}' : ']';
        // prev stays 0 until the first child is linked, which works because index 0 is never a
        // real node.
        std::uint32_t prev = 0, count = 0;
        if (p_ != end_ && *p_ == close) {
          ++p_;
        } else {
          for (;;) {
            JNode::Ref key{0, 0};
            if (is_obj) {
              if (p_ == end_ || *p_ != '"') return fail("expected a key");
              auto k = string();
              if (!k) return std::unexpected(std::move(k.error()));
              key = *k;
              // Records have few keys; a linear look through the siblings is cheapest.
              std::string_view name = doc_.view(key);
              // The new child is not linked yet, so the walk sees earlier siblings only. Keys are
              // compared after unescaping, so two spellings of the same key still count as
              // duplicates.
              for (std::uint32_t s = doc_.nodes_[idx].first; s; s = doc_.nodes_[s].next)
                if (same_key(doc_.view(doc_.nodes_[s].key), name))
                  return fail(fmt::format("duplicate field `{}`", name));
              skip_ws();
              if (p_ == end_ || *p_ != ':') return fail("expected ':'");
              ++p_;
              skip_ws();
            }
            std::uint32_t child = 0;
            if (auto r = value(depth + 1, &child); !r) return r;
            // Set after the value is parsed, since the child's node is created inside that call.
            doc_.nodes_[child].key = key;
            if (prev) doc_.nodes_[prev].next = child;
            else doc_.nodes_[idx].first = child;
            prev = child;
            ++count;
            skip_ws();
            if (p_ == end_) return fail("unexpected end of input");
            if (*p_ == ',') {
              ++p_;
              // The loop starts over and needs another key or value, so a comma right before the
              // closing bracket is an error.
              skip_ws();
              continue;
            }
            if (*p_ == close) {
              ++p_;
              break;
            }
            return fail("expected ',' or a closing bracket");
          }
        }
        doc_.nodes_[idx].size = count;
        // Covers the brackets too, so str() can hand back the value exactly as written.
        doc_.nodes_[idx].str = JNode::Ref{off(open), static_cast<std::uint32_t>(p_ - open)};
        return {};
      }
      default: {
        JNode n;
        if (auto r = number(n); !r) return r;
        doc_.nodes_[idx].kind = n.kind;
        doc_.nodes_[idx].u = n.u;  // the union's bits, whichever member was set
        return {};
      }
    }
  }

  JDoc& doc_;
  const char* base_;
  const char* p_;
  const char* end_;
};

Result<JDoc> JDoc::parse(std::string_view text) { return parse_owned(std::string(text)); }

Result<JDoc> JDoc::parse_owned(std::string text) {
  JDoc doc;
  // Held on the heap so that the characters keep their address when the JDoc is moved. A short
  // std::string keeps its characters inside itself, and views into it would break.
  doc.text_ = std::make_unique<std::string>(std::move(text));
  Parser p(doc, *doc.text_);
  if (auto r = p.run(); !r) return std::unexpected(std::move(r.error()));
  return doc;
}

Error kind_error(std::string_view field, std::string_view expected) {
  return Error(fmt::format("invalid value for field `{}`, expected {}", field, expected));
}

// The slots point into the document's node list and follow the order of `keys`, whatever order the
// object used. The limit on keys keeps every slot index inside the fixed array.
Result<Bound> bind_keys(const JDoc& doc, const JNode& n, std::span<const Key> keys,
                   std::string_view record, int min_array) {
  Bound slots;
  if (keys.size() > kMaxKeys) return fail("too many keys for one record");
  if (n.kind == JNode::Kind::Obj) {
    // Keys mostly stand in their written order: look at the expected place first.
    std::size_t at = 0;
    for (const auto& c : doc.children(n)) {
      std::string_view name = doc.key(c);
      // An unknown key leaves `at` alone. With keys a, b, c and an object holding a, x, b, c, only
      // x costs a full search; b and c are found at the expected place.
      if (at < keys.size() && same_key(keys[at].name, name)) {
        slots.slot[at++] = &c;  // repeated keys were refused by the parser
        continue;
      }
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (!same_key(keys[i].name, name)) continue;
        slots.slot[i] = &c;
        // Later keys probably continue from here, so one missing or misplaced key does not slow
        // down the rest.
        at = i + 1;
        break;
      }
    }
    // A key written with null counts as present, as its slot points at a Null node; the reader of
    // the field decides whether null is allowed.
    for (std::size_t i = 0; i < keys.size(); ++i)
      if (keys[i].required && !slots[i])
        return fail(fmt::format("missing field `{}`", keys[i].name));
    return slots;
  }
  if (n.kind == JNode::Kind::Arr) {
    std::size_t need = 0;
    if (min_array < 0) {
      // With five keys of which the first and third are required, need ends as 3, so arrays of
      // three to five values are accepted.
      for (std::size_t i = 0; i < keys.size(); ++i)
        if (keys[i].required) need = i + 1;
    } else {
      need = static_cast<std::size_t>(min_array);
    }
    if (n.size < need || n.size > keys.size())
      return fail(fmt::format("invalid length {}, expected {} with {} elements", n.size, record,
                              keys.size()));
    std::size_t i = 0;
    // Values go in by position alone; the length check above keeps i within the keys. Optional
    // keys past the end stay nullptr.
    for (const auto& c : doc.children(n)) slots.slot[i++] = &c;
    return slots;
  }
  return fail(fmt::format("invalid type: expected {}", record));
}

}  // namespace brenx::aim
