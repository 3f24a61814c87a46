/*
 * Tests the Hjson reader and writer through their public functions. Reader tests parse literal
 * documents and check values, member order, exact error positions, repaired UTF-8 and refused
 * nesting; two large inputs exercise the paths meant to stay linear. Writer tests check the
 * quoting decisions and the exact document layout, then feed written text back to the reader and
 * compare trees. Documents expected to parse mostly go through one helper, which prints the text
 * when it fails.
 */
#include "platform/hjson.h"

#include <gtest/gtest.h>

namespace wayfold::platform {
namespace {

// Uses EXPECT because the fatal ASSERT form cannot return from a function with a result. After a
// failure the caller goes on with a null value.
Json MustParse(std::string_view text) {
  Json v;
  const Error err = ParseHjson(text, &v);
  EXPECT_TRUE(err.ok()) << err.text() << "\n" << text;
  return v;
}

TEST(HjsonTest, ReadsHjsonSyntax) {
  const Json v = MustParse(R"(
# hash comment
// line comment
/* block
   comment */
{
  quoteless: hello world   
  "quoted key": "a\tb\u00e9\ud83d\ude00"
  single: 'it\'s'
  url: tls://a.b.c.d:e
  number: 42
  negative: -7
  big: 18446744073709551615
  real: 1.5e3
  yes: true
  nothing: null
  commas: [1, 2, 3,]
  lines: [
    a
    b # not a comment: part of the string
  ]
  nested: {x: 1, y: {}}
  multi:
    '''
    first
      second
    '''
  numberish: 5 apples
  notnum: 012
}
)");
  EXPECT_EQ(v["quoteless"], "hello world");
  // The escaped surrogate pair must arrive as one four-byte UTF-8 character, not as two separate
  // halves.
  EXPECT_EQ(v["quoted key"], "a\tb\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(v["single"], "it's");
  EXPECT_EQ(v["url"], "tls://a.b.c.d:e");
  EXPECT_TRUE(v["number"].is_number_unsigned());
  EXPECT_EQ(v["number"], 42);
  EXPECT_TRUE(v["negative"].is_number_integer());
  EXPECT_EQ(v["negative"], -7);
  // The largest unsigned 64-bit value; a detour through double would round it.
  EXPECT_EQ(v["big"].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_TRUE(v["real"].is_number_float());
  EXPECT_EQ(v["real"], 1500.0);
  EXPECT_EQ(v["yes"], true);
  EXPECT_TRUE(v["nothing"].is_null());
  EXPECT_EQ(v["commas"], Json::parse("[1,2,3]"));
  EXPECT_EQ(v["lines"][0], "a");
  // The '#' is the first stop, but "b" before it is no literal, so the string runs on to the line
  // end.
  EXPECT_EQ(v["lines"][1], "b # not a comment: part of the string");
  EXPECT_EQ(v["nested"]["x"], 1);
  EXPECT_TRUE(v["nested"]["y"].is_object());
  // The four blanks before the quotes are removed from each line, which leaves two before
  // "second"; the break before the closing quotes is gone too.
  EXPECT_EQ(v["multi"], "first\n  second");
  EXPECT_EQ(v["numberish"], "5 apples");
  EXPECT_EQ(v["notnum"], "012");
}

TEST(HjsonTest, RootWithoutBracesAndOrder) {
  const Json v = MustParse("b: 1\na: [1]\nb: 2\n");
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v.begin().key(), "b");  // a repeated key keeps its first place and its last value
  EXPECT_EQ(v["b"], 2);
  // Without an opening bracket the text is read as members, and running out of input at once gives
  // an empty object.
  EXPECT_EQ(MustParse(""), Json::object());
  EXPECT_EQ(MustParse("# only a comment\n"), Json::object());
  // Reading members fails here for want of a colon, so this covers the second attempt as a single
  // value.
  EXPECT_EQ(MustParse("\"just a string\""), "just a string");
}

TEST(HjsonTest, ReadsJson) {
  const std::string text =
      R"({"a": [1, 2.5, "x", true, null, {"b": {}}], "c": "\"q\"", "d": -0.5})";
  // The JSON library's own parser serves as the reference for plain JSON.
  EXPECT_EQ(MustParse(text), Json::parse(text));
}

TEST(HjsonTest, ErrorsNameLineAndColumn) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"{\n  a: 1\n", "hjson: line 1, column 1: '{' is never closed (missing '}')"},
      {"{\n  a 1\n}",
       "hjson: line 2, column 4: a key without quotes must not contain white space, or ':' is "
       "missing"},
      {"{\n  a: [1, 2\n}",
       "hjson: line 3, column 1: found '}' where a value was expected (quote the string?)"},
      {"[1, 2", "hjson: line 1, column 1: '[' is never closed (missing ']')"},
      {"{ a: \"open\n}",
       "hjson: line 1, column 6: string is not closed before the end of the line"},
      {"{ a: ,\n}",
       "hjson: line 1, column 6: found ',' where a value was expected (quote the string?)"},
      {"{ a: 1 } x", "hjson: line 1, column 10: unexpected text after the end of the document"},
      {"{ /* open", "hjson: line 1, column 3: unterminated /* comment"},
      {"{ a: \"\\q\" }", "hjson: line 1, column 7: unknown escape \\q in a string"},
      {"{ a: '''never closed",
       "hjson: line 1, column 6: ''' string is not closed before the end of the input"},
      {"}", "hjson: line 1, column 1: '}' without a matching '{'"},
  };
  for (const auto& c : cases) {
    // Starts as a number so that the null check below proves ParseHjson reset it.
    Json v = 1;
    const Error err = ParseHjson(c.text, &v);
    EXPECT_EQ(err.text(), c.error) << c.text;
    EXPECT_TRUE(v.is_null());
  }
}

TEST(HjsonTest, InvalidUTF8BecomesReplacementCharacter) {
  // Covers a quoted key, a quoted value cut off inside a two-byte sequence, and a quoteless value,
  // each with one bad byte.
  const Json v = MustParse("{\"a\xff\": \"x\xc3\", b: y\x80z\n}");
  EXPECT_EQ(v.begin().key(), "a\xEF\xBF\xBD");
  EXPECT_EQ(v["a\xEF\xBF\xBD"], "x\xEF\xBF\xBD");
  EXPECT_EQ(v["b"], "y\xEF\xBF\xBDz");
  EXPECT_EQ(MustParse(WriteHjson(Json("alone"))), "alone");  // a root string is quoted
}

TEST(HjsonTest, LongQuotelessLinesStayLinear) {
  // Many stop characters on one line: each is checked once at most, not the whole word each time.
  const std::string line = "v: 1a" + std::string(1 << 20, ',') + "\n";
  const Json v = MustParse(line);
  // The value is "1a" plus 2^20 commas, hence the 2. It starts with a digit so that the number
  // check runs at the first comma and fails.
  EXPECT_EQ(v["v"].get_ref<const std::string&>().size(), (1u << 20) + 2);
  EXPECT_EQ(MustParse("v: 1, # x\n")["v"], 1);
  // The comma ends "1 x", which is no number, so the whole line is the string.
  EXPECT_EQ(MustParse("v: 1 x, y\n")["v"], "1 x, y");
}

TEST(HjsonTest, ManyKeysStayLinear) {
  std::string doc;
  for (int i = 0; i < 200000; ++i) doc += "k" + std::to_string(i) + ": " + std::to_string(i) + "\n";
  // Repeats a key from near the start, long after the object has grown large.
  doc += "k7: last\n";
  const Json v = MustParse(doc);
  ASSERT_EQ(v.size(), 200000u);
  EXPECT_EQ(v.begin().key(), "k0");
  auto it = v.begin();
  std::advance(it, 7);
  EXPECT_EQ(it.key(), "k7");  // a repeated key keeps its place and takes the last value
  EXPECT_EQ(it.value(), "last");
}

TEST(HjsonTest, DeepNestingIsRefused) {
  // None of the brackets is closed, but the depth limit is hit at the 513th, long before the end
  // of the input.
  std::string deep(100000, '[');
  Json v;
  const Error err = ParseHjson(deep, &v);
  EXPECT_NE(err.text().find("nested too deeply"), std::string::npos) << err.text();
}

TEST(HjsonTest, QuotesOnlyWhatIsAmbiguous) {
  struct Case {
    const char* s;
    bool quote;
  } cases[] = {
      {"tls://a.b.c.d:e", false},
      {".*", false},
      {"Velmora", false},
      {"hello world", false},
      {"5 apples", false},
      {"a,b", false},
      {"", true},
      {"true", true},
      {"null", true},
      {"false", true},
      {"42", true},
      {"-1.5", true},
      {"5,", true},
      {"true # x", true},
      {" lead", true},
      {"trail ", true},
      {"{x}", true},
      {"[x", true},
      {",", true},
      {":x", true},
      {"#x", true},
      {"//x", true},
      {"/*x", true},
      {"'x'", true},
      {"\"x\"", true},
      {"a\nb", true},
      {"a\tb", true},
      {"tcp://localhost:9001", false},
  };
  // The pairs "5," and "a,b" show the rule: a comma matters only when the text before it would be
  // read as a literal.
  for (const auto& c : cases) EXPECT_EQ(HjsonValueNeedsQuotes(c.s), c.quote) << c.s;
  EXPECT_FALSE(HjsonKeyNeedsQuotes("PrivateKey"));
  EXPECT_FALSE(HjsonKeyNeedsQuotes("eth0"));
  for (const char* k : {"", "a b", "a:b", "a,b", "{", "#x", "a/b", "\"q"}) {
    EXPECT_TRUE(HjsonKeyNeedsQuotes(k)) << k;
  }
}

TEST(HjsonTest, WritesDocumentForm) {
  std::vector<HjsonField> fields;
  fields.push_back({"First", "value", {"Line one.", "Line \"two\"."}});
  fields.push_back({"List", Json::parse(R"(["tls://a:1", "", "true"])"), {"A list."}});
  // Has no comment, so no empty line separates it from the next field.
  fields.push_back({"Empty", Json::array(), {}});
  fields.push_back({"Map", Json::parse(R"({"eth0": ["x"], "a b": {}})"), {}});
  fields.push_back(
      {"Objects", Json::parse(R"([{"Regex": ".*", "Port": 0, "On": true}])"), {"Objs."}});
  // The last field has a comment but gets no empty line before the closing brace.
  fields.push_back({"Last", nullptr, {"The end."}});
  const std::string want =
      "{\n"
      "  # Line one.\n"
      "  # Line \"two\".\n"
      "  First: value\n"
      "\n"
      "  # A list.\n"
      "  List: [\n"
      "    tls://a:1\n"
      "    \"\"\n"
      "    \"true\"\n"
      "  ]\n"
      "\n"
      "  Empty: []\n"
      "  Map: {\n"
      "    eth0: [\n"
      "      x\n"
      "    ]\n"
      "    \"a b\": {}\n"
      "  }\n"
      "  # Objs.\n"
      "  Objects: [\n"
      "    {\n"
      "      Regex: .*\n"
      "      Port: 0\n"
      "      On: true\n"
      "    }\n"
      "  ]\n"
      "\n"
      "  # The end.\n"
      "  Last: null\n"
      "}";
  // Compares the full text, so any change in spacing, quoting or line ends shows up here.
  EXPECT_EQ(WriteHjsonDocument(fields), want);
}

TEST(HjsonTest, WrittenValuesReadBack) {
  const Json v = Json::parse(R"({
    "strings": ["", " x", "x ", "true", "1", "1,", "a\nb", "q\"q", "back\\slash", "#", "//", "é", "\u0001"],
    "numbers": [0, -1, 18446744073709551615, 1.5, 1e300, -2.25e-7],
    "nested": {"k y": [{}, [], {"#": null}]},
    "bools": [true, false]
  })");
  Json back;
  // Stops the test if the text does not parse, since comparing the trees would then say nothing.
  ASSERT_TRUE(ParseHjson(WriteHjson(v), &back).ok()) << WriteHjson(v);
  EXPECT_EQ(back, v) << WriteHjson(v);
}

}  // namespace
}  // namespace wayfold::platform
