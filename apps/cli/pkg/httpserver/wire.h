// Pieces of the HTTP/1.1 wire format that the session needs: header names and values as they go
// out, reason phrases and the date format.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace kest::httpserver {

// True when `name` may stand as a header name (an HTTP token).
bool isToken(std::string_view name);

// "x-kestrelhub-tier" -> "X-Kestrelhub-Tier". A name that is not a token is returned unchanged.
std::string canonicalHeaderName(std::string_view name);
// The same, written over `out` (its capacity kept); true when `name` is a token.
bool canonicalHeaderNameTo(std::string& out, std::string_view name);

// CR and LF become spaces; blanks and tabs at either end are dropped.
std::string sanitizeHeaderValue(std::string_view value);
// The same, written over `out` (its capacity kept).
void sanitizeHeaderValueTo(std::string& out, std::string_view value);

// "OK" for 200, "Not Found" for 404; empty for a code without a registered phrase.
std::string_view statusText(int status);

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string httpDate(std::chrono::system_clock::time_point when);

}  // namespace kest::httpserver
