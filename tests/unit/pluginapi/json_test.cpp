#include "pluginapi/json.h"

#include <gtest/gtest.h>

#include <string>

namespace pa = tarv::pluginapi;

namespace {

// The outcome of a reader as one line: "absent", the value, or "error: <text>".
template <typename T>
std::string show(const pa::Field<T>& f) {
  if (!f) return "error: " + f.error();
  if (!*f) return "absent";
  if constexpr (std::is_same_v<T, std::string>) {
    return **f;
  } else {
    return std::to_string(**f);
  }
}

}  // namespace

TEST(ParseJSON, RepairsInvalidUTF8AndCutsAnswerErrors) {
  auto j = pa::parseJSON("{\"a\":\"x\xff\"}");
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ((*j)["a"], "x\xEF\xBF\xBD");

  auto bad = pa::parseJSON("{");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(),
            "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing object key - "
            "unexpected end of input; expected string literal");

  // An answer cut inside a long string: the parser quotes the whole token.
  const std::string cut = "\"" + std::string(10000, 'x');
  ASSERT_GT(pa::parseJSON(cut).error().size(), 10000u);
  const std::string shortText = pa::parseAnswerJSON(cut).error();
  EXPECT_EQ(shortText.size(), 256u + std::string("…").size());
  EXPECT_TRUE(shortText.ends_with("…"));
  EXPECT_EQ(shortText.substr(0, 256), pa::parseJSON(cut).error().substr(0, 256));
}

TEST(ParseJSON, DecodingFailureTexts) {
  EXPECT_EQ(pa::decodeFailure("array", "envelope"), "json: cannot unmarshal array into envelope");
  EXPECT_EQ(pa::fieldTypeError("number", "password", "string"),
            "json: cannot unmarshal number into field password of type string");
}

TEST(ReadField, Table) {
  const auto obj = nlohmann::json::parse(
      R"({"s":"v","n":null,"b":true,"i":-7,"big":4294967296,"u":18446744073709551615,"f":1.5,"arr":[]})");
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {show(pa::readString(obj, "s")), "v"},
      {show(pa::readString(obj, "n")), "absent"},
      {show(pa::readString(obj, "missing")), "absent"},
      {show(pa::readString(obj, "b")), "error: json: cannot unmarshal boolean into field b of type string"},
      {show(pa::readString(obj, "arr", "M.Arr")),
       "error: json: cannot unmarshal array into field M.Arr of type string"},
      {show(pa::readBool(obj, "b")), "1"},
      {show(pa::readBool(obj, "s")), "error: json: cannot unmarshal string into field s of type bool"},
      {show(pa::readInt(obj, "i")), "-7"},
      {show(pa::readInt(obj, "big")), "error: json: cannot unmarshal number into field big of type int"},
      {show(pa::readInt(obj, "f")), "error: json: cannot unmarshal number into field f of type int"},
      {show(pa::readInt64(obj, "big")), "4294967296"},
      {show(pa::readInt64(obj, "u")), "error: json: cannot unmarshal number into field u of type int64"},
      {show(pa::readUint64(obj, "u")), "18446744073709551615"},
      {show(pa::readUint64(obj, "i")), "error: json: cannot unmarshal number into field i of type uint64"},
      {show(pa::readInt(nlohmann::json::array(), "i")), "absent"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}
