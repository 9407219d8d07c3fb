// The gateway's refusals as one table: status, message, and the error types of each family.
#include "server/refusal.h"

#include <iterator>
#include <utility>

#include "json/json.h"

namespace kest::server {

namespace {

constexpr std::string_view kJSONType = "application/json";

// One row of the table. A row with `plain` set can leave out the OpenAI type and code, since
// errorBody skips empty ones.
struct Shape {
  int status;
  std::string_view message;  // the cascade's failures: after the local servers tried
  std::string_view anthropicType;
  // OpenAI's clients get their refusals of a request as plain text (as chat has always answered);
  // the others as JSON, with OpenAI's type and code.
  bool plain;
  std::string_view openAIType = {};
  std::string_view openAICode = {};
};

// By Refusal.
constexpr Shape kShapes[] = {
    {405, "Method not allowed", "invalid_request_error", true},
    {403, "Origin not allowed", "permission_error", true},
    {401, "Missing or invalid API key", "authentication_error", false, "invalid_request_error",
     "invalid_api_key"},
    {400, "Failed to read request body", "invalid_request_error", true},
    {400, "Invalid JSON body", "invalid_request_error", true},
    {415, "Unsupported Content-Encoding", "invalid_request_error", true},
    {413, "Request body too large", "request_too_large", true},
    {408, "Request body timed out", "timeout_error", true},
    {502, "and cloud fallback failed. Run 'kest scan'.", "api_error", false,
     "kestrelhub_cascade_error", "local_upstream_unavailable"},
    {502, "and cloud fallback not configured. Run 'kest scan'.", "api_error", false,
     "kestrelhub_cascade_error", "local_upstream_unavailable"},
};
// Catches a missing or surplus row, not two swapped ones: rows must follow the order of Refusal,
// with CascadeFailedNoCloud as its last value.
static_assert(std::size(kShapes) == static_cast<std::size_t>(Refusal::CascadeFailedNoCloud) + 1);

// Anthropic's shape: {"type":"error","error":{"type":...,"message":...}}.
std::string anthropicErrorBody(std::string_view type, std::string_view message) {
  return json::Write(json::Object{{"type", "error"},
                                  {"error", json::Object{{"type", type}, {"message", message}}}});
}

}  // namespace

// OpenAI's shape. An empty type or code drops its key, so a message alone gives
// {"error":{"message":"Invalid JSON body"}}.
std::string errorBody(std::string_view message, std::string_view type, std::string_view code) {
  json::Object error{{"message", message}};
  if (!type.empty()) error.emplace_back("type", type);
  if (!code.empty()) error.emplace_back("code", code);
  return json::Write(json::Object{{"error", std::move(error)}});
}

void refuse(httpserver::ResponseWriter& w, Family family, Refusal refusal,
            std::string_view servers) {
  // The enum value is the row number, unchecked at run time.
  const Shape& shape = kShapes[static_cast<std::size_t>(refusal)];
  std::string message(shape.message);
  // Only these two messages are endings that need a beginning. With `servers` as "A, B" the first
  // reads "Local model unreachable at A, B and cloud fallback failed. Run 'kest scan'."; for other
  // refusals `servers` is ignored.
  if (refusal == Refusal::CascadeFailed || refusal == Refusal::CascadeFailedNoCloud) {
    message = "Local model unreachable at " + std::string(servers) + " " + message;
  }
  // Plain concerns the content type: the text is still errorBody's JSON, with the message alone.
  // The missing key and the cascade failures are not plain, so OpenAI's clients get those below
  // with type and code.
  if (family == Family::OpenAI && shape.plain) {
    httpserver::PlainError(w, errorBody(message), shape.status);
    return;
  }
  w.SetHeader("Content-Type", kJSONType);
  // HTTP requires a 401 to name the scheme it expects. Headers are set before WriteHeader, which
  // starts the answer.
  if (refusal == Refusal::MissingKey) w.SetHeader("WWW-Authenticate", "Bearer");
  w.WriteHeader(shape.status);
  (void)w.Write(family == Family::Anthropic
                    ? anthropicErrorBody(shape.anthropicType, message)
                    : errorBody(message, shape.openAIType, shape.openAICode));
}

}  // namespace kest::server
