/*
 * Checks number formatting, the chained writer, the parser's accept or refuse decision and typed
 * reads of number nodes. The writer test compares the whole text, so a change in separators,
 * escapes or number form fails it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "aim/store/json_in.hpp"
#include "aim/store/json_out.hpp"

namespace brenx::aim {
namespace {

TEST(AimJson, FloatsInShortestFormWithPointZero) {
  EXPECT_EQ(shortest_f64(1.0), "1.0");
  EXPECT_EQ(shortest_f64(1.3333), "1.3333");
  EXPECT_EQ(shortest_f64(0.1), "0.1");
  EXPECT_EQ(shortest_f64(-2.5), "-2.5");
  EXPECT_EQ(shortest_f64(1e21), "1e21");
  EXPECT_EQ(shortest_f64(1.5e-7), "1.5e-7");
  // JSON has no text for NaN or infinity, so both come out as null.
  EXPECT_EQ(shortest_f64(std::nan("")), "null");
  EXPECT_EQ(shortest_f64(std::numeric_limits<double>::infinity()), "null");
  // 0.1f widened to double is 0.10000000149011612, so floats need a shortest form of their own.
  EXPECT_EQ(shortest_f32(0.1f), "0.1");
  EXPECT_EQ(shortest_f32(1.5f), "1.5");
  EXPECT_EQ(shortest_f32(0.0f), "0.0");
}

TEST(AimJson, WriterEscapesAndSeparates) {
  JsonOut o;
  o.obj().kv("a", std::string("q\"\\\n\x01\x7f")).key("b").arr().put(1).put(-2).null().end_arr()
      .kv("c", std::optional<int>{}).kv("d", true).end_obj();
  EXPECT_EQ(o.text(), R"({"a":"q\"\\\n\u0001)" "\x7f" R"(","b":[1,-2,null],"c":null,"d":true})");
}

TEST(AimJson, ParserRefusesWhatTheKitRefuses) {
  const std::pair<std::string, bool> cases[] = {
      {" [1, 2] ", true},
      {"{\"a\":1,\"a\":2}", false},
      {"{\"a\":{\"b\":1},\"b\":1}", true},
      {"{} x", false},
      {"", false},
      {"[1,]", false},
      {"\"\\ud83d\\ude00\"", true},
      {"\"\\ud83d\"", false},
      {"01", false},
      {std::string(300, '['), false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(JDoc::parse(text).has_value(), ok) << text;
}

TEST(AimJson, IntegersAreStrict) {
  // 5.0 and 1e2 are whole numbers but not written as integers, so integer reads refuse them; 65536
  // and the last value lie one past their type's range.
  auto doc = JDoc::parse("[5, 5.0, -1, 65536, 18446744073709551615, 1e2, 18446744073709551616]");
  ASSERT_TRUE(doc);
  std::vector<const JNode*> n;
  for (const auto& c : doc->children(doc->root())) n.push_back(&c);
  EXPECT_EQ(*get<std::uint32_t>(*doc, *n[0], "x"), 5u);
  EXPECT_FALSE(get<std::uint32_t>(*doc, *n[1], "x"));
  EXPECT_FALSE(get<std::uint32_t>(*doc, *n[2], "x"));
  EXPECT_EQ(*get<std::int32_t>(*doc, *n[2], "x"), -1);
  EXPECT_FALSE(get<std::uint16_t>(*doc, *n[3], "x"));
  EXPECT_EQ(*get<std::uint64_t>(*doc, *n[4], "x"), 18446744073709551615ull);
  EXPECT_FALSE(get<std::int64_t>(*doc, *n[4], "x"));
  EXPECT_FALSE(get<std::int64_t>(*doc, *n[5], "x"));
  EXPECT_EQ(*get<double>(*doc, *n[5], "x"), 100.0);
  EXPECT_FALSE(get<std::uint64_t>(*doc, *n[6], "x"));
}

}  // namespace
}  // namespace brenx::aim
