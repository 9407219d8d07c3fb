// The writer's pieces that the reader also uses: it writes a body's nested values straight from
// the body's text, in the writer's form.
#pragma once

#include <string_view>

#include "json/sink.h"
#include "json/utf8.h"

namespace kest::json {

// A string quoted and escaped as Write writes it.
void putQuoted(Sink& out, std::string_view text);

// A number as Write writes a double.
void putNumber(Sink& out, double number);

// The last chunk of a body that putRequoted scanned, for the strings of one body in turn; `origin`
// is the body's first byte.
struct RequoteCache {
  const char* origin = nullptr;
  const char* at = nullptr;
  RequoteScan scan{};
};

// The JSON string whose text begins at `text` (just after its opening quote, the body ending at
// `end`) written as Write would write what it reads as, straight from that text: plain runs
// copied, the escapes that Write writes the same way (\" \\ \b \f \n \r \t) kept as they stand,
// < > & U+2028 U+2029 escaped. Returns where the string ends, after its closing quote; null, with
// nothing written, when only decoding it can tell (another escape, a raw control byte, invalid
// UTF-8, no closing quote).
const char* putRequoted(Sink& out, const char* text, const char* end, RequoteCache& cache);

}  // namespace kest::json
