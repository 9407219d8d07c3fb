// Number forms, quoting and the closeness of mistyped command names.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"

namespace kest::cli {
namespace {

// The prefix picks the base: 0x for 16, 0b for 2, 0o or a bare leading zero for 8, so "017" is 15
// and not 17. Underscores may separate digits, and one may follow the octal zero, as in "0_7".
TEST(ParseInt, AcceptedForms) {
  struct Case {
    std::string_view in;
    std::int64_t want;
  };
  // The last four rows sit on the edges of 64 bits. The lowest value has magnitude 2^63, one more
  // than the highest, so reading the digits as a signed number and negating afterwards would
  // overflow on it.
  const Case cases[] = {
      {"8000", 8000},
      {"+8000", 8000},
      {"-8000", -8000},
      {"0", 0},
      {"-0", 0},
      {"0x1F40", 8000},
      {"0X1f40", 8000},
      {"-0x10", -16},
      {"0o17", 15},
      {"0O17", 15},
      {"017", 15},  // a leading zero means octal
      {"0b101", 5},
      {"0B101", 5},
      {"8_000", 8000},
      {"1_000_000", 1000000},
      {"0_7", 7},
      {"0x1_F", 31},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"0x7fffffffffffffff", std::numeric_limits<std::int64_t>::max()},
      {"-0x8000000000000000", std::numeric_limits<std::int64_t>::min()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseInt(c.in);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseInt, RejectedForms) {
  struct Case {
    std::string_view in;
    std::string_view why;
  };
  // Malformed text and a number that does not fit get different messages, both quoting the input
  // as typed. "08" is malformed because its zero already made it octal; "0x10000000000000000" is
  // 2^64, too large even for an unsigned 64-bit total.
  const Case cases[] = {
      {"", "parsing \"\": invalid syntax"},
      {"abc", "parsing \"abc\": invalid syntax"},
      {"-", "parsing \"-\": invalid syntax"},
      {"+-1", "parsing \"+-1\": invalid syntax"},
      {" 1", "parsing \" 1\": invalid syntax"},
      {"1.5", "parsing \"1.5\": invalid syntax"},
      {"0x", "parsing \"0x\": invalid syntax"},
      {"08", "parsing \"08\": invalid syntax"},
      {"0b102", "parsing \"0b102\": invalid syntax"},
      {"0x1G", "parsing \"0x1G\": invalid syntax"},
      {"_1", "parsing \"_1\": invalid syntax"},
      {"1_", "parsing \"1_\": invalid syntax"},
      {"1__0", "parsing \"1__0\": invalid syntax"},
      {"0x_1", "parsing \"0x_1\": invalid syntax"},
      {"9223372036854775808", "parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775809", "parsing \"-9223372036854775809\": value out of range"},
      {"0x10000000000000000", "parsing \"0x10000000000000000\": value out of range"},
      {"99999999999999999999999", "parsing \"99999999999999999999999\": value out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseInt(c.in);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message, c.why);
  }
}

TEST(Quote, EscapesWhatCannotBePrintedAndKeepsTheRest) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"foo", "\"foo\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\n", "\"tab\\there\\n\""},
      {"\x01\x7f", "\"\\x01\\x7f\""},
      {"Скан ⚙️", "\"Скан ⚙️\""},  // the variation selector is printable
      {"\xff", "\"\\xff\""},                       // a byte that is no UTF-8
      {"\xc2\x85", "\"\\u0085\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
  }
  EXPECT_EQ(QuoteRune("p"), "'p'");
  EXPECT_EQ(QuoteRune("'"), "'\\''");
  EXPECT_EQ(QuoteRune("ж"), "'ж'");
  // The raw form has no escapes, so text holding a backquote or a newline falls back to the
  // double-quoted form.
  EXPECT_EQ(QuoteRaw("foo bar"), "`foo bar`");
  EXPECT_EQ(QuoteRaw("a`b"), "\"a`b\"");
  EXPECT_EQ(QuoteRaw("a\nb"), "\"a\\nb\"");
}

TEST(EditDistance, CountsSingleCharacterEditsWithoutRegardToCase) {
  struct Case {
    std::string_view a, b;
    int want;
  };
  // Swapping two neighbours counts as two edits, so "sacn" is 2 away from "scan". Case is ignored
  // beyond ASCII too, as the Cyrillic pairs show.
  const Case cases[] = {
      {"", "", 0},         {"scan", "", 4},          {"", "scan", 4},     {"scan", "scan", 0},
      {"Scan", "scan", 0}, {"SCAN", "scan", 0},      {"sacn", "scan", 2}, {"scna", "scan", 2},
      {"sca", "scan", 1},  {"scanx", "scan", 1},     {"scon", "scan", 1}, {"se", "serve", 3},
      {"se", "setup", 3},  {"kitten", "sitting", 3}, {"СЕРВ", "серв", 0}, {"Ёж", "ёж", 0},
      {"серв", "сорв", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(EditDistance(c.a, c.b), c.want);
    // The distance must not depend on which name was typed.
    EXPECT_EQ(EditDistance(c.b, c.a), c.want);
  }
}

TEST(Suggestions, CloseOrPrefixNamesInAttachOrder) {
  Command root("kest", "");
  // Ownership moves into the root, so the reference that Add returns is what lets a caller still
  // set `hidden` afterwards.
  auto add = [&](std::string name, std::vector<std::string> aliases = {}) -> Command& {
    auto c = std::make_unique<Command>(name, "");
    c->aliases = std::move(aliases);
    c->action = [](const std::vector<std::string>&) { return 0; };
    return root.Add(std::move(c));
  };
  add("scan", {"models"});
  add("serve", {"proxy"});
  add("setup");
  add("help");
  add("hidden").hidden = true;
  root.Add(std::make_unique<Command>("group", ""));  // no action, no children: not listed

  struct Case {
    std::string_view typed;
    std::vector<std::string> want;
  };
  // "se" is 3 edits from both "serve" and "scan", yet only "serve" is offered, because it begins
  // with the typed text. "sevre" begins no name but is 2 edits from "serve". An empty text begins
  // every name, so it lists whatever may be suggested.
  const std::vector<Case> cases = {
      {"se", {"serve", "setup"}},
      {"SE", {"serve", "setup"}},
      {"Scan", {"scan"}},
      {"sevre", {"serve"}},
      {"sxxxx", {}},
      {"mod", {}},     // aliases are not considered
      {"hel", {}},     // help is never suggested
      {"hiddem", {}},  // nor are hidden commands
      {"grou", {}},
      {"", {"scan", "serve", "setup"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(Suggestions(root, c.typed), c.want);
  }
}

}  // namespace
}  // namespace kest::cli
