// JSONTestSuite's parsing cases: every y_ file read, every n_ file refused, and each i_ file (where
// the JSON grammar leaves the outcome to the reader) with the outcome this reader's rules give.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "json/json.h"
#include "relay.h"

namespace kest::json {
namespace {

namespace fs = std::filesystem;

const std::string kReplacement = "\xef\xbf\xbd";  // U+FFFD
const fs::path kSuiteDir = fs::path(KEST_JSONTESTSUITE) / "test_parsing";

// The suite's files by name, or empty when the suite is not beside the repository.
std::map<std::string, std::string> SuiteFiles() {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(kSuiteDir, ec)) {
    std::ifstream in(e.path(), std::ios::binary);
    files[e.path().filename().string()] =
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return files;
}

// The value parsed and written again compactly, or "error" when it is refused.
std::string Rewrite(std::string_view text) {
  Result<Value> r = ParseValue(text);
  return r.ok() ? Write(r.value()) : "error";
}

struct Outcome {
  const char* file;
  std::string want;  // the value written compactly, or "error"
};

// What this reader makes of each implementation-defined case.
const Outcome kImplementationDefined[] = {
    // Numbers: beyond a double's range refused, below it zero; whole numbers keep their digits.
    {"i_number_double_huge_neg_exp.json", "[0]"},
    {"i_number_huge_exp.json", "error"},
    {"i_number_neg_int_huge_exp.json", "error"},
    {"i_number_pos_double_huge_exp.json", "error"},
    {"i_number_real_neg_overflow.json", "error"},
    {"i_number_real_pos_overflow.json", "error"},
    {"i_number_real_underflow.json", "[0]"},
    {"i_number_too_big_neg_int.json", "[-123123123123123123123123123123]"},
    {"i_number_too_big_pos_int.json", "[100000000000000000000]"},
    {"i_number_very_big_negative_int.json", "[-237462374673276894279832749832423479823246327846]"},
    // A surrogate escape without its partner becomes U+FFFD; what follows it is read on its own.
    {"i_object_key_lone_2nd_surrogate.json", "{\"" + kReplacement + "\":0}"},
    {"i_string_1st_surrogate_but_2nd_missing.json", "[\"" + kReplacement + "\"]"},
    {"i_string_1st_valid_surrogate_2nd_invalid.json", "[\"" + kReplacement + "\xe1\x88\xb4\"]"},
    {"i_string_incomplete_surrogate_and_escape_valid.json", "[\"" + kReplacement + "\\n\"]"},
    {"i_string_incomplete_surrogate_pair.json", "[\"" + kReplacement + "a\"]"},
    {"i_string_incomplete_surrogates_escape_valid.json",
     "[\"" + kReplacement + kReplacement + "\\n\"]"},
    {"i_string_invalid_lonely_surrogate.json", "[\"" + kReplacement + "\"]"},
    {"i_string_invalid_surrogate.json", "[\"" + kReplacement + "abc\"]"},
    {"i_string_inverted_surrogates_U+1D11E.json", "[\"" + kReplacement + kReplacement + "\"]"},
    {"i_string_lone_second_surrogate.json", "[\"" + kReplacement + "\"]"},
    // Invalid UTF-8 in a string: each byte that starts no valid sequence becomes U+FFFD, and
    // the valid characters around it stay.
    {"i_string_UTF-8_invalid_sequence.json", "[\"\xe6\x97\xa5\xd1\x88" + kReplacement + "\"]"},
    {"i_string_UTF8_surrogate_U+D800.json",
     "[\"" + kReplacement + kReplacement + kReplacement + "\"]"},
    {"i_string_invalid_utf-8.json", "[\"" + kReplacement + "\"]"},
    {"i_string_iso_latin_1.json", "[\"" + kReplacement + "\"]"},
    {"i_string_lone_utf8_continuation_byte.json", "[\"" + kReplacement + "\"]"},
    {"i_string_not_in_unicode_range.json",
     "[\"" + kReplacement + kReplacement + kReplacement + kReplacement + "\"]"},
    {"i_string_overlong_sequence_2_bytes.json", "[\"" + kReplacement + kReplacement + "\"]"},
    {"i_string_overlong_sequence_6_bytes.json", "[\"" + kReplacement + kReplacement + kReplacement +
                                                    kReplacement + kReplacement + kReplacement +
                                                    "\"]"},
    {"i_string_overlong_sequence_6_bytes_null.json", "[\"" + kReplacement + kReplacement +
                                                         kReplacement + kReplacement +
                                                         kReplacement + kReplacement + "\"]"},
    {"i_string_truncated-utf-8.json", "[\"" + kReplacement + kReplacement + "\"]"},
    // Only UTF-8 is read, and a byte-order mark is no white space.
    {"i_string_UTF-16LE_with_BOM.json", "error"},
    {"i_string_utf16BE_no_BOM.json", "error"},
    {"i_string_utf16LE_no_BOM.json", "error"},
    {"i_structure_UTF-8_BOM_empty_object.json", "error"},
    // Well within the nesting limit.
    {"i_structure_500_nested_arrays.json", std::string(500, '[') + std::string(500, ']')},
};

TEST(SuiteTest, ParsingCases) {
  std::map<std::string, std::string> files = SuiteFiles();
  if (files.empty()) GTEST_SKIP() << "JSONTestSuite's files are not in " << kSuiteDir.string();
  std::map<std::string, std::string> stated;
  for (const Outcome& o : kImplementationDefined) stated[o.file] = o.want;
  int accepted = 0, refused = 0, defined = 0;
  for (const auto& [name, text] : files) {
    SCOPED_TRACE(name);
    std::string got = Rewrite(text);
    ExpectRelayAgrees(AsMember(text));
    switch (name[0]) {
      case 'y':
        EXPECT_NE(got, "error") << ParseValue(text).error().message;
        ++accepted;
        break;
      case 'n':
        EXPECT_EQ(got, "error");
        ++refused;
        break;
      case 'i': {
        auto it = stated.find(name);
        if (it == stated.end()) {
          ADD_FAILURE() << "no outcome stated for this case";
        } else {
          EXPECT_EQ(got, it->second);
          stated.erase(it);
        }
        ++defined;
        break;
      }
      default:
        ADD_FAILURE() << "a file that is no parsing case";
    }
  }
  for (const auto& [name, want] : stated) ADD_FAILURE() << name << " is not in the suite";
  // The whole suite was read, not a part of it.
  EXPECT_EQ(accepted, 95);
  EXPECT_EQ(refused, 188);
  EXPECT_EQ(defined, 35);
}

}  // namespace
}  // namespace kest::json
