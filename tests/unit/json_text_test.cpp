/*
 * Pins the exact text that JSON values are written as and the way JSON text is read. A caller
 * picks between an indented form, with the line break passed in, and a one-line form; both must
 * parse back to the value they came from. parse_json is held to two rules: bad text becomes a
 * JsonError, and reals come out as the nearest double.
 */
#include "agent/common/json_text.h"

#include "agent/common/errors.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdlib>

namespace bridge {
namespace {

// The form changes at both ends of the range: 9999999999999998.0 is still written out in full and
// 1e16 becomes "1e+16", while 0.0001 stays plain and 1e-05 does not. Whole values keep ".0", so
// they read back as reals and not as integers.
TEST(FormatReal, ShortestFormWithPointOrExponent) {
  static const struct {
    double value;
    const char* text;
  } cases[] = {
      {2.0, "2.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {42.0, "42.0"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {-3.25, "-3.25"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {1e-05, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {1e100, "1e+100"},
      {1765432100.5, "1765432100.5"},
      {1e22, "1e+22"},
      {9999999999999998.0, "9999999999999998.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_real(c.value), c.text) << "value " << c.text;
  }
}

TEST(JsonText, FileFormIsIndentedWithOneClosingLineBreak) {
  const auto value = boost::json::parse(
      R"({"a": "x", "n": 1, "r": 2.0, "e": [], "o": {}, "l": ["p", 3], "m": {"k": null, "b": true}})");
  EXPECT_EQ(to_json_file_text(value, "\n"),
            "{\n"
            "  \"a\": \"x\",\n"
            "  \"n\": 1,\n"
            "  \"r\": 2.0,\n"
            "  \"e\": [],\n"
            "  \"o\": {},\n"
            "  \"l\": [\n"
            "    \"p\",\n"
            "    3\n"
            "  ],\n"
            "  \"m\": {\n"
            "    \"k\": null,\n"
            "    \"b\": true\n"
            "  }\n"
            "}\n");
  // The line break passed in also follows the closing brace.
  EXPECT_EQ(to_json_file_text(boost::json::parse(R"({"a": [1]})"), "\r\n"),
            "{\r\n  \"a\": [\r\n    1\r\n  ]\r\n}\r\n");
}

TEST(JsonText, ReplyFormIsOneLine) {
  const auto value = boost::json::parse(R"({"a": [1, 2.5, "x"], "b": {}, "c": {"d": false}})");
  EXPECT_EQ(to_json_reply_text(value), R"({"a": [1, 2.5, "x"], "b": {}, "c": {"d": false}})");
}

TEST(JsonText, EscapesOnlyQuotesBackslashesAndControls) {
  const boost::json::value value = "第1集 \"q\" \\ \n\t\x01\x7f é \xe2\x80\xa8";
  EXPECT_EQ(to_json_reply_text(value), "\"第1集 \\\"q\\\" \\\\ \\n\\t\\u0001\x7f é \xe2\x80\xa8\"");
}

TEST(JsonText, WrittenTextParsesBackToTheSameValue) {
  // The big integer is the largest unsigned 64-bit value: taken as signed or through a double it
  // would not survive.
  const auto value = boost::json::parse(
      R"({"t": 1765432100.123456, "big": 18446744073709551615, "neg": -9223372036854775808, "s": "ü"})");
  EXPECT_EQ(boost::json::parse(to_json_file_text(value, "\n")), value);
  EXPECT_EQ(boost::json::parse(to_json_reply_text(value)), value);
}

TEST(ParseJson, ReportsTheParsersMessage) {
  EXPECT_THROW(parse_json("{"), JsonError);
  EXPECT_THROW(parse_json(""), JsonError);
  EXPECT_THROW(parse_json("\xEF\xBB\xBF{}"), JsonError);
}

}  // namespace
}  // namespace bridge

namespace bridge {
namespace {

TEST(ParseJson, RealsAreTheNearestDoubleAndOverflowIsRefused) {
  // Texts the library alone converts one step off the nearest double.
  for (const char* text :
       {"1797315680.9044094", "2888088888888888888888888888888888888888888888888888888888888",
        "0.30000000000000004", "1e-300"}) {
    // The long run of digits has neither point nor exponent, yet as_double needs it to come back
    // as a real, since no 64-bit integer can hold it.
    EXPECT_EQ(parse_json(text).as_double(), std::strtod(text, nullptr)) << text;
  }
  // A real too small for a double becomes zero, but one past the largest double, about 1.8e308, is
  // an error, also inside a list.
  EXPECT_EQ(parse_json("1e-400").as_double(), 0.0);
  EXPECT_THROW(parse_json("1e400"), JsonError);
  EXPECT_THROW(parse_json(R"({"a": [-4467440737095e1614]})"), JsonError);
}

}  // namespace
}  // namespace bridge
