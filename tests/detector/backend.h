// A fake inference server for the probes: a table of paths and how each one answers.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_server.h"

namespace kest::test {

struct Route {
  enum class Mode {
    Normal,
    Silent,    // accepts the request and never answers
    LateBody,  // sends the head at once and the body after `delay`
    Delayed,   // answers whole after `delay`
  };
  int status = 200;
  std::string body{};
  bool gzip = false;
  Mode mode = Mode::Normal;
  std::chrono::milliseconds delay{0};
  std::vector<std::pair<std::string, std::string>> headers{};  // extra response headers
};

using Routes = std::map<std::string, Route>;

inline Route Ok(std::string body) { return Route{.body = std::move(body)}; }
inline Route Status(int status) { return Route{.status = status, .body = "{}"}; }
inline Route Silent() { return Route{.mode = Route::Mode::Silent}; }

// Paths not in the table answer 404.
class Backend {
 public:
  explicit Backend(Routes routes)
      : routes_(std::move(routes)),
        server_([this](const FakeRequest& r, FakeConnection& c) { serve(r, c); }) {}

  std::string url() const { return server_.url(); }
  int port() const { return server_.port(); }
  const FakeServer& server() const { return server_; }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.target);
    return out;
  }

 private:
  void serve(const FakeRequest& r, FakeConnection& c) {
    auto it = routes_.find(r.target);
    if (it == routes_.end()) {
      c.Send(HttpResponse(404, "404 page not found\n", "text/plain"));
      return;
    }
    const Route& route = it->second;
    std::string body = route.gzip ? Gzip(route.body) : route.body;
    auto extra = route.headers;
    if (route.gzip) extra.emplace_back("Content-Encoding", "gzip");
    std::string whole = HttpResponse(route.status, body, "application/json", extra);
    switch (route.mode) {
      case Route::Mode::Normal:
        c.Send(whole);
        break;
      case Route::Mode::Silent:
        c.WaitPeerClosed(std::chrono::seconds(30));
        c.Close();
        break;
      case Route::Mode::LateBody: {
        auto headEnd = whole.find("\r\n\r\n") + 4;
        c.Send(whole.substr(0, headEnd));
        if (!c.WaitPeerClosed(route.delay)) c.Send(whole.substr(headEnd));
        break;
      }
      case Route::Mode::Delayed:
        if (!c.WaitPeerClosed(route.delay)) c.Send(whole);
        break;
    }
  }

  Routes routes_;
  FakeServer server_;  // last: its threads use routes_
};

}  // namespace kest::test
