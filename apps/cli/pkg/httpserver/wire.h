// Pieces of the HTTP/1.1 wire format that the session needs: header names and values as they go
// out, reason phrases and the date format.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace kest::httpserver {

// "x-kestrelhub-tier" -> "X-Kestrelhub-Tier", written over `out` (its capacity kept); true when
// `name` is an HTTP token. A name that is not a token is copied unchanged.
bool canonicalHeaderNameTo(std::string& out, std::string_view name);

// Each control character (CR, LF, ESC, NUL, DEL, U+0080-U+009F: text::ControlAt) becomes a
// space, so that a value stays one line and no client rejects it; blanks and control characters
// at either end are dropped. Written over `out` (its capacity kept).
void sanitizeHeaderValueTo(std::string& out, std::string_view value);

// "OK" for 200, "Not Found" for 404; empty for a code without a registered phrase.
std::string_view statusText(int status);

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string httpDate(std::chrono::system_clock::time_point when);

}  // namespace kest::httpserver
