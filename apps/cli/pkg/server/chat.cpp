// The chat-completions route: local llama.cpp first, then OpenRouter, else 502.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "detector/detector.h"
#include "json/json.h"
#include "server/gateway.h"
#include "text/text.h"

namespace kest::server {

namespace {

constexpr std::string_view kDefaultModel = "kest/coder";
constexpr std::string_view kLocalPath = "/v1/chat/completions";
constexpr std::string_view kCloudTitle = "KestrelHub Local CLI";

constexpr std::string_view kMethodNotAllowed = R"({"error":{"message":"Method not allowed"}})";
constexpr std::string_view kOriginNotAllowed = R"({"error":{"message":"Origin not allowed"}})";
constexpr std::string_view kUnreadableBody =
    R"({"error":{"message":"Failed to read request body"}})";
constexpr std::string_view kInvalidBody = R"({"error":{"message":"Invalid JSON body"}})";

constexpr std::string_view kJSONType = "application/json";
constexpr std::string_view kEventStreamType = "text/event-stream; charset=utf-8";

struct Alias {
  std::string_view alias;
  std::string_view cloudModel;
};
constexpr Alias kAliases[] = {
    {"kest/fast", "meta-llama/llama-3.3-70b-instruct"},
    {"kest/coder", "anthropic/claude-3.7-sonnet"},
    {"kest/reasoning", "deepseek/deepseek-r1"},
};

std::string cloudModelFor(std::string_view model) {
  for (const auto& a : kAliases) {
    if (a.alias == model) return std::string(a.cloudModel);
  }
  return std::string(model);
}

bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Browsers send an Origin with every cross-site POST, and a simple-request POST needs no
// pre-flight, so the wildcard CORS headers alone would let any web page spend the local model
// and the cloud key. Web pages from other hosts, and opaque ("null") origins, are refused;
// IDE webviews and desktop shells use schemes of their own and pass.
bool originAllowed(std::string_view origin) {
  if (origin.empty()) return true;
  if (origin == "null") return false;
  auto sep = origin.find("://");
  if (sep == std::string_view::npos) return true;
  auto scheme = text::ToLower(origin.substr(0, sep));
  if (scheme != "http" && scheme != "https") return true;

  auto authority = origin.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host;
  std::string_view afterHost;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    afterHost = authority.substr(close + 1);
  } else {
    auto colon = authority.find(':');
    host = authority.substr(0, colon);
    afterHost = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
  }
  if (!afterHost.empty() && !(afterHost[0] == ':' && isDigits(afterHost.substr(1)))) return false;
  return text::IsLoopbackHost(host);
}

// The LlamaURL goes into the message as configured; quoting the whole message keeps the body
// valid JSON even when the URL holds a quote or a backslash.
std::string cascadeError(std::string_view llamaURL, bool cloudTried) {
  std::string message = "Local model unreachable at ";
  message += llamaURL;
  message += cloudTried ? " and cloud fallback failed. Run 'kest scan'."
                        : " and cloud fallback not configured. Run 'kest scan'.";
  std::string body = R"({"error":{"message":)";
  json::AppendQuoted(body, message);
  body += R"(,"type":"kestrelhub_cascade_error","code":"local_upstream_unavailable"}})";
  return body;
}

// The chat URL of the local server; worked out once per thread, not for every request.
const std::string& localURL(std::string_view llamaURL) {
  thread_local std::string from;
  thread_local std::string url;
  if (url.empty() || from != llamaURL) {
    from = llamaURL;
    url = detector::cleanURL(llamaURL) + std::string(kLocalPath);
  }
  return url;
}

void setLocalHeaders(httpserver::ResponseWriter& w, const std::string& model) {
  w.SetHeader("X-KestrelHub-Tier", "local-0-rub");
  w.SetHeader("X-KestrelHub-Provider", "llama.cpp");
  w.SetHeader("X-KestrelHub-Model", model);
}

// A local answer other than 200, with what the client needs to see it as llama.cpp sent it.
struct LocalRefusal {
  int status;
  std::string contentType;
  std::string body;
};
// A longer refusal is no llama.cpp error message; the client gets the cascade error instead.
constexpr std::size_t kMaxKeptRefusal = 1 << 20;

void setContentHeaders(httpserver::ResponseWriter& w, bool stream, bool keepAlive) {
  if (!stream) {
    w.SetHeader("Content-Type", kJSONType);
    return;
  }
  w.SetHeader("Content-Type", kEventStreamType);
  w.SetHeader("Cache-Control", "no-cache");
  if (keepAlive) w.SetHeader("Connection", "keep-alive");
}

}  // namespace

std::chrono::milliseconds roundElapsed(std::chrono::nanoseconds elapsed) {
  auto ns = elapsed.count();
  auto ms = ns >= 0 ? (ns + 500'000) / 1'000'000 : -((-ns + 500'000) / 1'000'000);
  return std::chrono::milliseconds(ms);
}

std::string formatElapsed(std::chrono::milliseconds elapsed) {
  long long ms = elapsed.count();
  if (ms == 0) return "0s";
  std::string out;
  if (ms < 0) {
    out = "-";
    ms = -ms;
  }
  if (ms < 1000) return out + std::to_string(ms) + "ms";

  long long hours = ms / 3'600'000;
  long long minutes = ms / 60'000 % 60;
  long long seconds = ms / 1000 % 60;
  long long fraction = ms % 1000;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  out += std::to_string(seconds);
  if (fraction > 0) {
    char digits[8];
    std::snprintf(digits, sizeof digits, ".%03lld", fraction);
    std::string_view f = digits;
    while (f.ends_with('0')) f.remove_suffix(1);
    out += f;
  }
  return out + "s";
}

httpserver::Task<> handleChatCompletions(const ServeOptions& options, const CloudEndpoint& cloud,
                                         httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (r.method != "POST") {
    httpserver::Error(w, kMethodNotAllowed, 405);
    co_return;
  }
  // Before the body is read: a refused page must not cost an upstream request.
  if (!originAllowed(r.header("Origin"))) {
    httpserver::Error(w, kOriginNotAllowed, 403);
    co_return;
  }

  if (!r.readBody) {
    httpserver::Error(w, kUnreadableBody, 400);
    co_return;
  }
  auto raw = co_await r.readBody();
  if (!raw.ok()) {
    httpserver::Error(w, kUnreadableBody, 400);
    co_return;
  }
  auto parsed = json::ParseBody(*raw);
  if (!parsed.ok()) {
    httpserver::Error(w, kInvalidBody, 400);
    co_return;
  }
  json::Value request = std::move(*parsed);

  const json::Value& modelValue = request["model"];
  std::string model = modelValue.isString() && !modelValue.asString().empty()
                          ? std::string(modelValue.asString())
                          : std::string(kDefaultModel);
  const bool stream = request["stream"].isBool() && request["stream"].asBool();
  if (request.isObject()) json::Erase(std::get<json::Object>(request.data), "kest");

  // The upstream bodies are handed to the transfer as they are, so they live here until the
  // handler returns.
  const std::string localBody = json::Write(request);
  httpclient::Request local;
  local.method = "POST";
  local.body = localBody;
  // The elapsed time of the ROUTE line runs from here to the head of the local answer.
  auto start = std::chrono::steady_clock::now();
  local.url = localURL(options.LlamaURL);
  local.headers.reserve(2);
  local.headers.emplace_back("Content-Type", kJSONType);
  if (!options.LlamaAPIKey.empty()) {
    local.headers.emplace_back("Authorization", "Bearer " + options.LlamaAPIKey);
  }
  // No time limit: a busy local model may take long to answer. The client hanging up ends the
  // wait instead, the moment it happens.
  // llama.cpp's own refusal (a bad field, a prompt over the context, a wrong key, a model still
  // loading), kept while the cloud is tried: when no cloud answer comes, it is the true reason.
  std::optional<LocalRefusal> refusal;
  {
    auto answer = co_await httpclient::SendAsync(local, r.hangUp);
    if (answer.ok() && (*answer)->status() == 200) {
      auto elapsed = roundElapsed(std::chrono::steady_clock::now() - start);
      // The console takes the line at once, so one buffer serves every request of the thread.
      thread_local std::string line;
      line.clear();
      line.append("[ROUTE 0₽] local/llama.cpp -> ").append(model).append(" (");
      line.append(formatElapsed(elapsed)).append(")\n");
      options.Console(line);
      setLocalHeaders(w, model);
      setContentHeaders(w, stream, true);
      co_await copyStreaming(w, **answer);
      co_return;
    }
    if (answer.ok()) {
      auto body = co_await (*answer)->ReadAll(kMaxKeptRefusal);
      if (body.ok()) {
        refusal = LocalRefusal{static_cast<int>((*answer)->status()), (*answer)->contentType(),
                               std::move(*body)};
      }
    }
  }

  const bool cloudConfigured = !options.CloudAPIKey.empty();
  if (cloudConfigured) {
    options.Console("[FALLBACK ☁️] Routing " + model + " to Cloud OpenRouter...\n");
    // A top-level null body has no object to carry the model, so the cloud gets an object
    // holding only the model: OpenRouter needs one to route the request at all.
    if (!request.isObject()) request = json::Object{};
    json::Set(std::get<json::Object>(request.data), "model", cloudModelFor(model));

    const std::string cloudBody = json::Write(request);
    httpclient::Request remote;
    remote.method = "POST";
    remote.url = cloud.url;
    remote.headers = {{"Authorization", "Bearer " + options.CloudAPIKey},
                      {"HTTP-Referer", cloud.referer},
                      {"X-Title", std::string(kCloudTitle)},
                      {"Content-Type", std::string(kJSONType)}};
    remote.body = cloudBody;
    // A proxy or host that accepts and never answers would hold the request for ever; the
    // answer itself has no limit, since a model may think for minutes.
    remote.connectTimeout = cloud.connectTimeout;

    auto answer = co_await httpclient::SendAsync(remote, r.hangUp);
    if (answer.ok() && (*answer)->status() < 500) {
      w.SetHeader("X-KestrelHub-Tier", "cloud-fallback");
      w.SetHeader("X-KestrelHub-Provider", "openrouter");
      setContentHeaders(w, stream, false);
      w.WriteHeader(static_cast<int>((*answer)->status()));
      co_await copyStreaming(w, **answer);
      co_return;
    }
  }

  if (refusal) {
    setLocalHeaders(w, model);
    if (!refusal->contentType.empty()) w.SetHeader("Content-Type", refusal->contentType);
    w.WriteHeader(refusal->status);
    w.Write(refusal->body);
    co_await w.Flush();
    co_return;
  }

  w.SetHeader("Content-Type", kJSONType);
  w.WriteHeader(502);
  w.Write(cascadeError(options.LlamaURL, cloudConfigured));
}

}  // namespace kest::server
