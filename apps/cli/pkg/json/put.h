// The writer's pieces that the reader also uses: it writes a body's nested values straight from
// the body's text, in the writer's form.
#pragma once

#include <cstddef>
#include <string_view>

#include "json/sink.h"

namespace kest::json {

// A string quoted and escaped as Write writes it.
void putQuoted(Sink& out, std::string_view text);

// A number as Write writes a double.
void putNumber(Sink& out, double number);

// The \u escape whose letter u is at chunk[m], its backslash already written just before `dst`,
// written as the writer writes the character. Returns where the escape ends in the chunk; 0 when
// only decoding can tell (not hex, a lone surrogate, or digits past the `real` bytes of the text).
std::size_t putUnicodeEscape(char*& dst, const unsigned char* chunk, std::size_t m,
                             std::size_t real);

}  // namespace kest::json
