#include "common/json.hpp"
#include "common/json_value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

namespace brenx {
namespace {

TEST(ParseStrict, RefusesDuplicateKeysAtAnyDepthAndTrailingText) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: parses
  };
  const Case cases[] = {
      {R"({"a":1,"b":2})", nullptr},
      {R"(  [1, 2]  )", nullptr},
      {R"({"a":1,"a":2})", "duplicate field `a`"},
      {R"({"x":{"a":1,"a":2}})", "duplicate field `a`"},
      {R"([{"a":1},{"a":2}])", nullptr},  // same key in sibling objects is fine
      {R"({"a":{"b":1},"b":2})", nullptr},
      {R"({"a":1} x)", "syntax error"},
      {"", "syntax error"},
  };
  for (const auto& c : cases) {
    auto r = parse_strict(c.text);
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_NE(r.error().message().find(c.error), std::string::npos)
          << c.text << " gave " << r.error().message();
    }
  }
}

TEST(ParseStrict, ErrorNamesLineAndColumn) {
  auto r = parse_strict("{\n  \"a\": 1,\n  oops\n}");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("line 3"), std::string::npos) << r.error().message();
}

TEST(ParseStrict, ErrorsNeverQuoteTheInput) {
  // What the parser last read may be a token: it stays out of the message.
  for (const char* text : {R"({"refresh_token":"rt_Zk9mW4x)", R"({"a":tru_secret})",
                           R"({"n":1e99999})", "{\"k\":\"rt_\xFF\"}"}) {
    auto r = parse_strict(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().full().find("rt_"), std::string::npos) << r.error().full();
    EXPECT_EQ(r.error().full().find("secret"), std::string::npos) << r.error().full();
    EXPECT_EQ(r.error().full().find("99999"), std::string::npos) << r.error().full();
    EXPECT_EQ(r.error().full().find("last read"), std::string::npos) << r.error().full();
  }
}

// `levels` arrays (or objects with the key "a") around the number 1.
std::string nested(std::size_t levels, char open = '[', char close = ']') {
  std::string out;
  for (std::size_t i = 0; i < levels; ++i) out += open == '{' ? std::string("{\"a\":") : "[";
  out += "1";
  out.append(levels, close);
  return out;
}

// Depth is capped before anything walks the value: printing or destroying a value nested
// 100,000 levels deep would otherwise exhaust the stack.
TEST(ParseStrict, RefusesValuesNestedDeeperThanTheCap) {
  const std::string too_deep = "the value is nested more than 256 levels deep";
  struct Case {
    std::string text;
    bool parses;
  };
  const Case cases[] = {
      {nested(256), true},
      {nested(257), false},
      {nested(256, '{', '}'), true},
      {nested(257, '{', '}'), false},
      {"[" + nested(256, '{', '}') + "]", false},  // arrays and objects count alike
      {nested(100'000), false},
      {std::string(100'000, '['), false},  // never closed
  };
  for (const auto& c : cases) {
    auto r = parse_strict(c.text);
    EXPECT_EQ(r.has_value(), c.parses) << c.text.substr(0, 20) << " (" << c.text.size() << ")";
    if (!r) {
      EXPECT_EQ(r.error().message(), too_deep);
    }
  }
}

// The fast loose reading gives what nlohmann's own parse gives, type for type (compared as
// printed, so 1 and 1.0 differ), and refuses what it refuses; the depth cap holds alike.
TEST(ParseJsonValue, ReadsAsThePlainParserDoes) {
  struct Case {
    std::string text;
    std::optional<std::string> value;  // printed; none: refused
  };
  const Case cases[] = {
      {R"(  {"b":[1,-2,2.5,1.0,1e2,true,null],"a":"x\u0000y\u00e9"}  )",
       R"({"a":"x\u0000yé","b":[1,-2,2.5,1.0,100.0,true,null]})"},
      {R"({"a":1,"a":{"b":2}})", R"({"a":{"b":2}})"},  // the last of two equal keys counts
      {"\xEF\xBB\xBF[1]", "[1]"},                      // a byte-order mark is skipped
      {"7", "7"},  // unsigned, as nlohmann reads it
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e+19"},  // beyond 64 bits: a float
      {"-9223372036854775809", "-9.223372036854776e+18"},
      {"-0.0", "-0.0"},
      {"1e-400", "0.0"},
      {"1e400", {}},
      {"", {}},
      {"{} x", {}},
      {"[1,]", {}},
      {"\"\xFF\"", {}},      // not UTF-8
      {"\"\\ud800\"", {}},  // a lone surrogate
      {"{\"a\":1", {}},
      {nested(256), nested(256)},
      {nested(257), {}},
      {nested(256, '{', '}'), nested(256, '{', '}')},
      {nested(257, '{', '}'), {}},
      {nested(100'000), {}},
  };
  for (const auto& c : cases) {
    auto fast = parse_json_value(c.text);
    auto slow = parse_json_value_slowly(c.text);
    const std::string shown = c.text.substr(0, 30);
    ASSERT_EQ(fast.has_value(), c.value.has_value()) << shown;
    ASSERT_EQ(slow.has_value(), c.value.has_value()) << shown;
    if (!fast) continue;
    EXPECT_EQ(dump_compact(*fast), *c.value) << shown;
    EXPECT_EQ(dump_compact(*slow), *c.value) << shown;
    EXPECT_EQ(fast->is_number_unsigned(), slow->is_number_unsigned()) << shown;
  }
  // nlohmann's parser takes a NUL byte for the end of the text; here it is text after the value.
  using namespace std::string_literals;
  EXPECT_FALSE(parse_json_value("[1]\0 x"s));
  EXPECT_FALSE(parse_json_value("[18446744073709551616]\0 x"s));
}

// A typed field given a huge or deeply nested value (built in memory, as an IPC argument is)
// names only the start of it.
TEST(ReadValue, WrongTypeMessageShowsOnlyTheStartOfTheValue) {
  Json deep = 1;
  for (int i = 0; i < 100'000; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  auto r = read_value<std::string>(deep, "name");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid value " + std::string(40, '[') +
                                     "... for field `name`, expected a string");

  Json wide = Json::object();
  for (int i = 0; i < 1000; ++i) wide["k" + std::to_string(1000 + i)] = std::string(1000, 'x');
  EXPECT_EQ(read_value<bool>(wide, "on").error().message(),
            R"(invalid value {"k1000":")" + std::string(30, 'x') +
                "... for field `on`, expected a boolean");
  EXPECT_EQ(read_value<bool>(Json(std::string(1 << 20, 'y')), "on").error().message(),
            "invalid value \"" + std::string(39, 'y') + "... for field `on`, expected a boolean");
  EXPECT_EQ(read_value<bool>(Json::array({1, "a"}), "on").error().message(),
            R"(invalid value [1,"a"] for field `on`, expected a boolean)");
}

TEST(Utf8, ValidAndInvalidSequences) {
  EXPECT_TRUE(is_valid_utf8("plain"));
  EXPECT_TRUE(is_valid_utf8("caf\xC3\xA9 \xF0\x9F\x8E\xAE"));
  EXPECT_FALSE(is_valid_utf8("\xFF"));
  EXPECT_FALSE(is_valid_utf8("\xC3"));          // cut short
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
  EXPECT_EQ(strip_bom("\xEF\xBB\xBF{}"), "{}");
}

TEST(ReadValue, IntegersAreStrict) {
  auto j = [](const char* t) { return Json::parse(t); };
  EXPECT_EQ(*read_value<std::int32_t>(j("-5"), "f"), -5);
  EXPECT_FALSE(read_value<std::int32_t>(j("2.5"), "f"));
  EXPECT_FALSE(read_value<std::int32_t>(j("2.0"), "f"));
  EXPECT_FALSE(read_value<std::int32_t>(j("2147483648"), "f"));
  EXPECT_FALSE(read_value<std::uint64_t>(j("-1"), "f"));
  EXPECT_EQ(*read_value<std::uint64_t>(j("18446744073709551615"), "f"), UINT64_MAX);
  EXPECT_FALSE(read_value<std::int64_t>(j("\"1\""), "f"));
  EXPECT_FALSE(read_value<std::int64_t>(j("null"), "f"));
  EXPECT_EQ(*read_value<std::optional<std::int64_t>>(j("null"), "f"), std::nullopt);
  EXPECT_EQ(*read_value<double>(j("3"), "f"), 3.0);
  auto err = read_value<std::vector<std::string>>(j(R"(["a", 1])"), "ids");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "invalid value 1 for field `ids`, expected a string");
}

TEST(BindFields, ObjectsArraysAliasesAndRequiredFields) {
  const std::vector<Field> fields = {{"a", {}, true}, {"b", {"b_old"}}, {"c"}};
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"a":1,"b":2,"c":3,"zzz":[1,{}]})", nullptr},
      {R"({"a":1,"b_old":2})", nullptr},
      {R"({"a":1,"b":2,"b_old":2})", "duplicate field `b`"},
      {R"({"b":2})", "missing field `a`"},
      {R"([1])", nullptr},
      {R"([1,2,3])", nullptr},
      {R"([1,2,3,4])", "invalid length 4"},
      {R"([])", "missing field `a`"},
      {R"(null)", "invalid type"},
      {R"("x")", "invalid type"},
  };
  for (const auto& c : cases) {
    auto r = bind_fields(Json::parse(c.text), fields, "struct T");
    if (!c.error) {
      EXPECT_TRUE(r) << c.text << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_NE(r.error().message().find(c.error), std::string::npos)
          << c.text << " gave " << r.error().message();
    }
  }
  const Json value = Json::parse(R"({"b_old":7,"a":1})");  // slots point into it
  auto r = bind_fields(value, fields, "struct T");
  ASSERT_TRUE(r);
  EXPECT_EQ(*(*r)[1], 7);
  EXPECT_EQ((*r)[2], nullptr);
}

TEST(Writers, KeyOrderFloatsAndLayout) {
  OJson rec = OJson::object();
  rec["z"] = 0.1;
  rec["a"] = OJson::array();
  rec["m"] = OJson::object();
  rec["n"] = std::nan("");
  EXPECT_EQ(dump_compact(rec), R"({"z":0.1,"a":[],"m":{},"n":null})");
  EXPECT_EQ(dump_pretty(rec), "{\n  \"z\": 0.1,\n  \"a\": [],\n  \"m\": {},\n  \"n\": null\n}");

  Json runtime = Json::object();
  runtime["b"] = 1;
  runtime["a"] = 2;
  runtime["B"] = 3;
  EXPECT_EQ(dump_compact(runtime), R"({"B":3,"a":2,"b":1})");
  EXPECT_EQ(dump_compact(Json(1.0 / 3.0)), "0.3333333333333333");
}

}  // namespace
}  // namespace brenx
