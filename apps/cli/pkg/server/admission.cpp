// The checks a request passes before the cascade sends anything upstream.
#include "server/admission.h"

#include <boost/asio/ip/address_v6.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "aliases/aliases.h"
#include "http/url.h"
#include "httpclient/inflater.h"
#include "server/refusal.h"
#include "text/text.h"

namespace kest::server {

namespace {

// For a handler that has answered before it ever waits.
httpserver::Task<> answered() { co_return; }

// Every byte of the key is compared, whatever the given text holds, so the time an answer takes
// tells nothing of how much of a guess was right.
bool sameSecret(std::string_view given, std::string_view key) {
  unsigned char differ = given.size() != key.size();
  for (std::size_t i = 0; i < key.size(); ++i) {
    differ |= static_cast<unsigned char>(key[i] ^ (i < given.size() ? given[i] : 0));
  }
  return differ == 0;
}

// The key as a bearer token or as Anthropic's x-api-key, as each kind of client sends it.
bool carriesKey(const httpserver::Request& r, std::string_view key) {
  std::string_view auth = r.header("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  const bool bearer =
      text::StartsWithFold(auth, kBearer) && sameSecret(auth.substr(kBearer.size()), key);
  const bool apiKey = sameSecret(r.header("x-api-key"), key);
  return bearer | apiKey;
}

// The model a request names, the default alias when it names none.
std::string modelOf(const json::Value& body) {
  const json::Value& model = body["model"];
  if (model.isString() && !model.asString().empty()) return std::string(model.asString());
  return std::string(aliases::kCoder.name);
}

// Browsers send an Origin with every cross-site POST, and a simple-request POST needs no
// pre-flight, so the wildcard CORS headers alone would let any web page spend the local model
// and the cloud key. Web pages from other hosts, and opaque ("null") origins, are refused;
// IDE webviews and desktop shells use schemes of their own and pass.
bool originAllowed(std::string_view origin) {
  if (origin.empty()) return true;
  if (origin == "null") return false;
  auto url = http::SplitURL(origin);
  if (!url) return true;
  auto scheme = text::ToLower(url->scheme);
  if (scheme != "http" && scheme != "https") return true;
  auto authority = http::ParseAuthority(url->authority);
  if (!authority || authority->userinfo || (authority->port && authority->port->empty())) {
    return false;
  }
  return text::IsLoopbackHost(authority->host);
}

// Whether a Host is one that a page on a name rebound to this machine cannot send: an address,
// a name that public DNS never answers (the machine's own, the local network's), or this
// machine's name. An empty one passes as a missing one does. A trailing dot changes no name.
bool hostAllowed(std::string_view host, std::string_view machine) {
  if (host.empty()) return true;
  auto parsed = http::ParseHostPort(host);
  if (!parsed) return false;
  std::string_view name = parsed->host;
  if (parsed->bracketed) {
    boost::system::error_code ec;
    (void)boost::asio::ip::make_address_v6(std::string(name), ec);
    return !ec;
  }
  if (name.ends_with('.')) name.remove_suffix(1);
  if (text::IsIPv4(name) || text::EqualFold(name, "localhost")) return true;
  for (std::string_view zone : {".localhost", ".local", ".internal"}) {
    if (name.size() > zone.size() &&
        text::EqualFold(name.substr(name.size() - zone.size()), zone)) {
      return true;
    }
  }
  return !machine.empty() && text::EqualFold(name, machine);
}

constexpr std::size_t kInflatePiece = 64 << 10;

enum class Coding { Identity, Compressed, Unknown };

// A request's Content-Encoding: none or identity, one of the two that zlib undoes (told apart by
// their first bytes), or anything else, a list of codings included.
Coding codingOf(std::string_view encoding) {
  encoding = text::TrimBlanks(encoding);
  if (encoding.empty() || text::EqualFold(encoding, "identity")) return Coding::Identity;
  for (std::string_view known : {"gzip", "x-gzip", "deflate"}) {
    if (text::EqualFold(encoding, known)) return Coding::Compressed;
  }
  return Coding::Unknown;
}

// A client's body, compressed: Claude Code may send its bodies so. Undone, it may not outgrow
// `limit`, however small it came. None, with `why` set, for one that is no whole compressed
// stream or that grows past the limit.
std::optional<std::string> inflated(std::string_view body, std::size_t limit, Refusal& why) {
  httpclient::Inflater inflater;
  inflater.Feed(body.data(), body.size());
  std::string out;
  while (!inflater.ended()) {
    const std::size_t at = out.size();
    if (at >= limit) {
      why = Refusal::BodyTooLarge;
      return std::nullopt;
    }
    out.resize(at + kInflatePiece);
    auto n = inflater.Inflate(out.data() + at, kInflatePiece);
    out.resize(at + (n ? *n : 0));
    // Broken, or cut off before the stream said it ended.
    if (!n || (*n == 0 && !inflater.hasMore())) {
      why = Refusal::UnreadableBody;
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace

// The wrappers below are no coroutines themselves: they hand back the task of the handler they
// pick.
httpserver::Handler withHost(std::string machine, httpserver::Handler next) {
  if (machine.ends_with('.')) machine.pop_back();
  return [machine = std::move(machine), next = std::move(next)](
             httpserver::ResponseWriter& w, httpserver::Request& r) -> httpserver::Task<> {
    if (hostAllowed(r.header("Host"), machine)) return next(w, r);
    w.SetHeader("Content-Type", "application/json");
    w.WriteHeader(403);
    (void)w.Write(errorBody("Host not allowed"));
    return answered();
  };
}

httpserver::Handler withCORS(httpserver::Handler next) {
  return [next = std::move(next)](httpserver::ResponseWriter& w,
                                  httpserver::Request& r) -> httpserver::Task<> {
    w.SetHeader("Access-Control-Allow-Origin", "*");
    w.SetHeader("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    w.SetHeader("Access-Control-Allow-Headers", "*");
    // Before everything else: a pre-flight carries no key, and a page may read any route's
    // answer, the local servers and the counts included.
    if (!originAllowed(r.header("Origin"))) {
      refuse(w, familyOfPath(r.path), Refusal::OriginNotAllowed);
      return answered();
    }
    if (r.method == "OPTIONS") {
      w.WriteHeader(204);
      return answered();
    }
    return next(w, r);
  };
}

httpserver::Handler withKey(std::string key, Metrics* metrics, httpserver::Handler next) {
  return [key = std::move(key), metrics, next = std::move(next)](
             httpserver::ResponseWriter& w, httpserver::Request& r) -> httpserver::Task<> {
    const bool open = r.method == "GET" && r.path == "/health";
    if (open || carriesKey(r, key)) return next(w, r);
    if (metrics) metrics->local().unauthorized.add(1);
    refuse(w, familyOfPath(r.path), Refusal::MissingKey);
    return answered();
  };
}

bool admitted(httpserver::ResponseWriter& w, Family family, const httpserver::Request& r) {
  if (r.method != "POST") {
    refuse(w, family, Refusal::MethodNotAllowed);
    return false;
  }
  return true;
}

std::optional<Call> parseCall(httpserver::ResponseWriter& w, Family family,
                              const httpserver::Request& r, const Result<std::string_view>& raw,
                              std::size_t maxBody) {
  if (!raw) {
    // The server ends the connection after a body it could not read.
    Refusal why = Refusal::UnreadableBody;
    if (r.bodyFault == httpserver::BodyFault::TooLarge) why = Refusal::BodyTooLarge;
    if (r.bodyFault == httpserver::BodyFault::Stalled) why = Refusal::BodyTimedOut;
    refuse(w, family, why);
    return std::nullopt;
  }
  std::string_view body = *raw;
  std::string undone;
  switch (codingOf(r.header("Content-Encoding"))) {
    case Coding::Identity:
      break;
    case Coding::Unknown:
      refuse(w, family, Refusal::UnsupportedEncoding);
      return std::nullopt;
    case Coding::Compressed: {
      Refusal why = Refusal::UnreadableBody;
      auto out = inflated(body, maxBody, why);
      if (!out) {
        // A client that sends such bodies is not one to wait for on this connection.
        if (why == Refusal::BodyTooLarge) w.SetHeader("Connection", "close");
        refuse(w, family, why);
        return std::nullopt;
      }
      undone = std::move(*out);
      body = undone;
      break;
    }
  }
  auto parsed = json::ParseForRelay(body);
  if (!parsed) {
    refuse(w, family, Refusal::InvalidJSON);
    return std::nullopt;
  }
  Call call;
  call.body = std::move(*parsed);
  call.model = modelOf(call.body);
  const json::Value& stream = call.body["stream"];
  call.stream = stream.isBool() && stream.asBool();
  if (call.body.isObject()) json::Erase(std::get<json::Object>(call.body.data), "kest");
  return call;
}

}  // namespace kest::server
