/*
 * Checks flag parsing, the exact help and error output, and quoting. Each case parses into a new
 * Fixture, since a set keeps its values between calls, and ParseArgs captures what Parse prints.
 */
#include "platform/flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace wayfold::platform {
namespace {

// Appends on each Set, which makes repeated flags visible, and rejects "bad" to reach the
// invalid-value path. Its empty String() keeps a default out of the usage, and the inherited type
// word prints as "value".
class ListValue final : public FlagValue {
 public:
  Error Set(std::string_view t) override {
    if (t == "bad") return Error::New("not allowed");
    items.emplace_back(t);
    return {};
  }
  std::string String() const override { return ""; }
  std::vector<std::string> items;
};

struct Fixture {
  // Must come before the pointers, whose initializers call into it in declaration order. `list` is
  // registered in the constructor body because Define calls String() on it, so it has to exist by
  // then.
  FlagSet fs{"./prog"};
  bool* on = fs.Bool("on", false, "turn it on");
  bool* yes = fs.Bool("yes", true, "say yes");
  std::string* name = fs.String("name", "", "a name");
  std::string* level = fs.String("level", "info", "the \"level\"");
  ListValue list;
  Fixture() { fs.Var(&list, "item", "items, may repeat"); }
};

FlagSet::ParseStatus ParseArgs(Fixture& f, std::vector<std::string> args,
                               std::string* err = nullptr) {
  std::ostringstream e;
  const auto st = f.fs.Parse(args, e);
  if (err) *err = e.str();
  return st;
}

TEST(FlagsTest, AcceptsEveryForm) {
  Fixture f;
  // "x y" and "b" are taken as values of the flags before them. "rest" ends the flags, so the
  // second "-on" is left as an argument.
  ASSERT_EQ(ParseArgs(f, {"-on", "--name", "x y", "-level=debug", "--item=a", "-item", "b",
                          "-yes=false", "rest", "-on"}),
            FlagSet::ParseStatus::kOk);
  EXPECT_TRUE(*f.on);
  EXPECT_FALSE(*f.yes);
  EXPECT_EQ(*f.name, "x y");
  EXPECT_EQ(*f.level, "debug");
  EXPECT_EQ(f.list.items, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(f.fs.Args(), (std::vector<std::string>{"rest", "-on"}));
  EXPECT_TRUE(f.fs.IsSet("name"));
  EXPECT_FALSE(f.fs.IsSet("item2"));
}

TEST(FlagsTest, StopsAtNonFlagsAndDoubleDash) {
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"--", "-on"}, {"-", "-on"}, {"plain", "-on"}}) {
    Fixture f;
    ASSERT_EQ(ParseArgs(f, args), FlagSet::ParseStatus::kOk);
    EXPECT_FALSE(*f.on);
    // Only the last argument is compared, because "--" is dropped from Args() while "-" and
    // "plain" remain in it.
    EXPECT_EQ(f.fs.Args().back(), "-on");
  }
  Fixture f;
  ASSERT_EQ(ParseArgs(f, {"-on", "false"}),
            FlagSet::ParseStatus::kOk);  // a boolean takes no next argument
  EXPECT_TRUE(*f.on);
  EXPECT_EQ(f.fs.Args(), (std::vector<std::string>{"false"}));
}

// Entries follow name order, not definition order. Empty and false defaults are not printed, so
// "-name" and "-on" show none.
const char kUsage[] =
    "Usage of ./prog:\n"
    "  -item value\n"
    "    \titems, may repeat\n"
    "  -level string\n"
    "    \tthe \"level\" (default \"info\")\n"
    "  -name string\n"
    "    \ta name\n"
    "  -on\n"
    "    \tturn it on\n"
    "  -yes\n"
    "    \tsay yes (default true)\n";

TEST(FlagsTest, HelpAndErrors) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::ParseStatus status;
    // What is printed before the usage; empty for help, which prints the usage alone.
    std::string first_line;
  } cases[] = {
      {{"-h"}, FlagSet::ParseStatus::kHelp, ""},
      {{"--help"}, FlagSet::ParseStatus::kHelp, ""},
      {{"-nope"}, FlagSet::ParseStatus::kError, "flag provided but not defined: -nope\n"},
      {{"-name"}, FlagSet::ParseStatus::kError, "flag needs an argument: -name\n"},
      {{"-on=maybe"},
       FlagSet::ParseStatus::kError,
       "invalid value \"maybe\" for flag -on: parse error\n"},
      {{"-item", "bad"},
       FlagSet::ParseStatus::kError,
       "invalid value \"bad\" for flag -item: not allowed\n"},
      {{"---x"}, FlagSet::ParseStatus::kError, "bad flag syntax: ---x\n"},
      {{"-=x"}, FlagSet::ParseStatus::kError, "bad flag syntax: -=x\n"},
  };
  for (const auto& c : cases) {
    Fixture f;
    std::string err;
    EXPECT_EQ(ParseArgs(f, c.args, &err), c.status) << c.args[0];
    EXPECT_EQ(err, c.first_line + kUsage) << c.args[0];
  }
  EXPECT_EQ(FlagSet::ExitStatus(FlagSet::ParseStatus::kHelp), 0);
  EXPECT_EQ(FlagSet::ExitStatus(FlagSet::ParseStatus::kError), 2);
}

TEST(FlagsTest, QuoteEscapes) {
  EXPECT_EQ(Quote("a\"b\\c\n\t\x01\x7f"), "\"a\\\"b\\\\c\\n\\t\\x01\\x7f\"");
  // The bytes c3 a9 form one valid UTF-8 character and pass through unchanged; ff can never occur
  // in UTF-8, so it is escaped.
  EXPECT_EQ(Quote("\xc3\xa9\xff"), "\"\xc3\xa9\\xff\"");
}

}  // namespace
}  // namespace wayfold::platform
