// The router: the path made canonical (a redirect when it was not) and unescaped, then the route
// table's row of that path, "/" when no other row has it.
// clang-format off
#include "server/gateway.h"  // first: it brings <utility> before Asio's awaitable.hpp
// clang-format on

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/host_name.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/admission.h"
#include "server/cascade.h"
#include "server/info.h"
#include "text/text.h"

namespace kest::server {

namespace {

using httpserver::Request;
using httpserver::ResponseWriter;
using httpserver::Task;

// For a handler that has answered before it ever waits.
Task<> answered() { co_return; }

// The path with empty, "." and ".." segments resolved, rooted, its trailing slash kept.
std::string canonicalPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    start = end + 1;
  }
  std::string out;
  for (auto segment : segments) {
    out += '/';
    out += segment;
  }
  if (out.empty() || path.back() == '/') out += '/';
  return out;
}

// Whether canonicalPath could change the path: a missing leading slash, or an empty, "." or ".."
// segment other than a trailing slash. The common path costs no allocation this way.
bool mayNeedCleaning(std::string_view path) {
  if (path.empty() || path[0] != '/') return true;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = std::min(path.find('/', start), path.size());
    std::string_view segment = path.substr(start, end - start);
    if (segment == "." || segment == ".." || (segment.empty() && end != path.size())) return true;
    start = end + 1;
  }
  return false;
}

// Percent-escapes decoded for matching routes; malformed escapes stay as they are.
std::string unescapePath(std::string_view path) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size() && hex(path[i + 1]) >= 0 && hex(path[i + 2]) >= 0) {
      out += static_cast<char>(hex(path[i + 1]) * 16 + hex(path[i + 2]));
      i += 2;
    } else {
      out += path[i];
    }
  }
  return out;
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A header value must stay ASCII; bytes of other characters in the path go out as %XX.
std::string escapeNonASCII(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

void redirect(httpserver::ResponseWriter& w, const httpserver::Request& r, std::string location) {
  if (!r.query.empty()) {
    location += '?';
    location += r.query;
  }
  location = escapeNonASCII(location);
  w.SetHeader("Location", location);
  bool get = r.method == "GET";
  if (get || r.method == "HEAD") w.SetHeader("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(301);
  if (get) (void)w.Write("<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n");
}

// The row's answer; `cascade` is the row's index among the cascade routes.
Task<> serve(const Gateway& g, const Route& route, std::size_t cascade, ResponseWriter& w,
             Request& r) {
  switch (route.serves) {
    case Serves::Health:
      handleHealth(g, w);
      break;
    case Serves::Root:
      handleRoot(w, r);
      break;
    case Serves::Models:
      handleModels(g, w);
      break;
    case Serves::Metrics:
      handleMetrics(g, w);
      break;
    case Serves::Cascade:
      return serveCascade(g, g.cascades[cascade], w, r);
  }
  return answered();
}

Task<> dispatch(const Gateway& g, ResponseWriter& w, Request& r) {
  if (mayNeedCleaning(r.path)) {
    std::string canonical = canonicalPath(r.path);
    if (canonical != r.path) {
      redirect(w, r, std::move(canonical));
      return answered();
    }
  }
  std::string decoded;
  std::string_view path = r.path;
  if (path.find('%') != std::string_view::npos) path = decoded = unescapePath(path);
  const Route* root = nullptr;
  std::size_t cascade = 0;
  for (const Route& row : kRoutes) {
    if (row.path == path) return serve(g, row, cascade, w, r);
    if (row.path == "/") root = &row;
    if (row.serves == Serves::Cascade) ++cascade;
  }
  return serve(g, *root, 0, w, r);
}

}  // namespace

Family familyOfPath(std::string_view path) {
  for (const Route& row : kRoutes) {
    if (row.family == Family::Anthropic && path.starts_with(row.path)) return Family::Anthropic;
  }
  return Family::OpenAI;
}

bool listensOnLoopback(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return text::IsLoopbackHost(host);
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6())
        .is_loopback();
  }
  return address.is_loopback();
}

// No coroutine itself: the router hands back the task of the row it picks.
httpserver::Handler newGateway(std::shared_ptr<const Gateway> g) {
  std::string key = g->options.APIKey;
  Metrics* metrics = g->metrics.get();
  const bool loopback = listensOnLoopback(g->options.Host);
  httpserver::Handler handler = [g = std::move(g)](ResponseWriter& w, Request& r) {
    return dispatch(*g, w, r);
  };
  // Without a key, no check at all: the request path stays as it was.
  if (!key.empty()) handler = withKey(std::move(key), metrics, std::move(handler));
  handler = withCORS(std::move(handler));
  // Beyond loopback the names that reach the gateway are the operator's to choose, and the key
  // guards it; on loopback only a page on a rebound name would send another.
  if (!loopback) return handler;
  boost::system::error_code ec;
  std::string machine = boost::asio::ip::host_name(ec);
  return withHost(ec ? std::string() : std::move(machine), std::move(handler));
}

}  // namespace kest::server
