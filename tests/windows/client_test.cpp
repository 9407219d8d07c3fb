// kest.exe's HTTP client under Wine, through the driver of its libraries: on its direct path
// (Asio on Windows' own sockets) and through WinHTTP, which takes what libcurl takes on Linux. The
// cases and their outcomes are those the Linux client is held to.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "support/client_cases.h"
#include "support/fake_server.h"
#include "support/http.h"
#include "support/process.h"
#include "windows/wine.h"

namespace kest::test {
namespace {

using namespace std::chrono_literals;

// One request for the driver (driver/main.cpp says what each field does).
struct Fetch {
  std::string url;
  std::string method = "GET";
  std::size_t piece = 16384;
  int timeoutMs = 0;
  int connectTimeoutMs = 0;
  int hangUpAfter = -1;
  int pauseMs = 0;
  std::string body;
  std::vector<std::string> headers;  // "Name: value"
};

Fetch at(std::string url, std::string method = "GET", std::size_t piece = 16384) {
  Fetch f;
  f.url = std::move(url);
  f.method = std::move(method);
  f.piece = piece;
  return f;
}

Fetch timed(std::string url, int timeoutMs, int connectTimeoutMs = 0) {
  Fetch f = at(std::move(url), "GET", 100);
  f.timeoutMs = timeoutMs;
  f.connectTimeoutMs = connectTimeoutMs;
  return f;
}

class WindowsClient : public UnderWine {
 protected:
  // The transcripts of `fetches`, made one after the other on one loop of the driver.
  static std::vector<std::string> fetch(const std::vector<Fetch>& fetches,
                                        std::vector<std::string> env = {}) {
    std::vector<std::string> args = {"fetch"};
    for (const Fetch& f : fetches) {
      std::string line = f.method + "\t" + f.url + "\t" + std::to_string(f.piece) + "\t" +
                         std::to_string(f.timeoutMs) + "\t" + std::to_string(f.connectTimeoutMs) +
                         "\t" + std::to_string(f.hangUpAfter) + "\t" + std::to_string(f.pauseMs) +
                         "\t" + f.body;
      for (const std::string& h : f.headers) line += "\t" + h;
      args.push_back(line);
    }
    test::Run run = runDriver(args, std::move(env));
    EXPECT_EQ(run.code, 0) << run.err;
    std::vector<std::string> out;
    std::string_view rest = run.out;
    while (!rest.empty()) {
      std::size_t newline = rest.find('\n');
      if (newline == std::string_view::npos) break;
      std::size_t size = std::strtoul(std::string(rest.substr(0, newline)).c_str(), nullptr, 10);
      out.emplace_back(rest.substr(newline + 1, size));
      rest.remove_prefix(std::min(rest.size(), newline + 1 + size));
    }
    EXPECT_EQ(out.size(), fetches.size()) << run.out;
    out.resize(fetches.size());
    return out;
  }
  static std::string fetchOne(const Fetch& f, std::vector<std::string> env = {}) {
    return fetch({f}, std::move(env)).front();
  }
};

// The two paths, as the URL of a FakeServer must be spelled to take each: a loopback address
// goes direct, the same server by name goes through WinHTTP.
struct Path {
  std::string name;
  std::string (*spell)(const std::string& url);
};
const Path kPaths[] = {
    {"direct", [](const std::string& url) { return url; }},
    {"WinHTTP",
     [](const std::string& url) {
       const std::string loopback = "http://127.0.0.1:";
       return url.starts_with(loopback) ? "http://localhost:" + url.substr(loopback.size()) : url;
     }},
};

// A request as the server saw it: the request line and every header line in order.
std::string head(const FakeRequest& r) {
  std::string out = r.method + " " + r.target + "\n";
  for (const auto& [name, value] : r.headers) out += name + ": " + value + "\n";
  return out;
}

// A head with its header lines sorted, the request line first.
std::string sorted(const std::string& head) {
  std::vector<std::string> lines;
  std::size_t start = head.find('\n') + 1;
  for (std::size_t end; (end = head.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(head.substr(start, end - start + 1));
  }
  std::sort(lines.begin(), lines.end());
  std::string out = head.substr(0, head.find('\n') + 1);
  for (const std::string& line : lines) out += line;
  return out;
}

TEST_F(WindowsClient, Answers) {
  AnswerServer server;
  const std::vector<ClientCase>& cases = server.cases();
  for (const Path& path : kPaths) {
    for (std::size_t piece : {std::size_t{5}, std::size_t{16384}}) {
      std::vector<Fetch> fetches;
      for (const ClientCase& c : cases) {
        fetches.push_back(at(path.spell(server.url() + c.path), "GET", piece));
      }
      fetches.push_back(at(path.spell(ClosedURL()), "GET", piece));
      fetches.push_back(at("ftp://localhost:" + std::to_string(server.port()), "GET", piece));
      fetches.push_back(at("", "GET", piece));
      std::vector<std::string> got = fetch(fetches);
      for (std::size_t i = 0; i < fetches.size(); i++) {
        SCOPED_TRACE(path.name + " " + fetches[i].url + " in pieces of " + std::to_string(piece));
        // Two answers that Wine's WinHTTP reads otherwise than Windows' own, which these tests
        // cannot hold: it takes the end of the connection for the end of a chunked body (so a
        // body cut short cannot be told from a whole one), and fails on an interim 100 that
        // was not asked for.
        const bool wine = path.name == "WinHTTP" && i < cases.size() &&
                          (cases[i].path == "/cut-chunked" || cases[i].path == "/interim");
        if (wine) continue;
        EXPECT_EQ(got[i], i < cases.size() ? cases[i].want : "ERR");
      }
    }
  }
}

TEST_F(WindowsClient, SendsOnlyTheHeadersAskedFor) {
  FakeServer server([](const FakeRequest&, FakeConnection& c) { c.Send(HttpResponse(200, "")); });
  // Within what a command line of the driver can carry.
  const std::string body(16000, 'x');
  struct Case {
    std::string method, path;
    std::vector<std::string> headers;
    std::string body;
    std::string want;  // after the request line and the client's own headers
  };
  const std::vector<Case> cases = {
      {"GET", "/get?q=1", {}, "", ""},
      {"POST",
       "/post",
       {"Content-Type: application/json", "Authorization: Bearer k"},
       body,
       "Content-Type: application/json\nAuthorization: Bearer k\nContent-Length: 16000\n"},
      {"POST", "/post-bare", {}, "{}", "Content-Length: 2\n"},
      {"POST", "/post-empty", {}, "", "Content-Length: 0\n"},
      {"DELETE", "/delete", {}, "", ""},
  };
  for (const Path& path : kPaths) {
    SCOPED_TRACE(path.name);
    std::vector<Fetch> fetches;
    for (const Case& c : cases) {
      Fetch f = at(path.spell(server.url() + c.path), c.method);
      f.headers = c.headers;
      f.body = c.body;
      fetches.push_back(f);
    }
    const std::size_t before = server.requests().size();
    std::vector<std::string> got = fetch(fetches);
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), before + cases.size());
    const std::string host = path.spell(server.url()).substr(7);
    for (std::size_t i = 0; i < cases.size(); i++) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.method + " " + c.path);
      EXPECT_EQ(got[i], "200 ||END");
      const FakeRequest& r = seen[before + i];
      std::string own =
          "Host: " + host + "\nUser-Agent: kest/" + config::kVersion + "\nAccept-Encoding: gzip\n";
      const std::string want = c.method + " " + c.path + "\n" + own + c.want;
      const bool direct = path.name == "direct" && (c.method == "GET" || c.method == "POST");
      if (direct) {
        EXPECT_EQ(head(r), want);
      } else {
        // WinHTTP writes the header lines in an order of its own and asks for keep-alive.
        EXPECT_EQ(sorted(head(r)), sorted(want + "Connection: Keep-Alive\n"));
      }
      EXPECT_EQ(r.body, c.body);
    }
  }
}

TEST_F(WindowsClient, RedirectsAreFollowedAsLibcurlFollowsThem) {
  for (const Path& path : kPaths) {
    // The other server by name, so that the last hop is WinHTTP's from either path.
    SCOPED_TRACE(path.name);
    RedirectServers servers(kPaths[1].spell);
    std::vector<Fetch> fetches;
    std::vector<std::string> want;  // the requests of one case after the other's
    for (const auto& c : RedirectServers::Cases()) {
      Fetch f = at(path.spell(servers.url() + c.path), c.method);
      f.headers = {"Authorization: Bearer k", "Cookie: c=1"};
      if (c.method == "POST") f.body = "{}";
      fetches.push_back(f);
      want.insert(want.end(), c.want.begin(), c.want.end());
    }
    EXPECT_EQ(fetch(fetches), std::vector<std::string>(fetches.size(), "200 |landed|END"));
    EXPECT_EQ(servers.Take(), want);
  }
}

TEST_F(WindowsClient, TimeLimits) {
  FakeServer silentProxy([](const FakeRequest&, FakeConnection& c) { c.WaitPeerClosed(10s); });
  FakeServer server(SlowAnswers());
  struct Case {
    std::string name;
    Fetch fetch;
    std::string want;
  };
  const std::string url = kPaths[1].spell(server.url());
  const std::vector<Case> cases = {
      {"before the head", timed(url + "/silent", 300), "TIMEOUT"},
      {"during the body", timed(url + "/late-body", 300), "200 ||TIMEOUT"},
      {"connect limit alone, the answer takes longer", timed(url + "/slow", 0, 300),
       "200 |slow|END"},
      {"connect limit against a proxy that never answers",
       timed("https://models.invalid/v1/models", 0, 300), "TIMEOUT"},
      {"zero: none", timed(url + "/slow", 0), "200 |slow|END"},
      {"negative: none", timed(url + "/slow", -1), "200 |slow|END"},
  };
  std::vector<Fetch> fetches;
  for (const Case& c : cases) fetches.push_back(c.fetch);
  std::vector<std::string> got = fetch(fetches, {"HTTPS_PROXY=" + silentProxy.url()});
  for (std::size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(got[i], cases[i].want);
  }
}

TEST_F(WindowsClient, ProxyFromTheEnvironmentNeverForLoopback) {
  FakeServer proxy([](const FakeRequest& r, FakeConnection& c) {
    // WinHTTP names the port in the target even where it is the scheme's own.
    std::string target = r.target;
    if (auto at = target.find(":80/"); at != std::string::npos) target.erase(at, 3);
    c.Send(HttpResponse(200, "via proxy " + target));
  });
  FakeServer direct(
      [](const FakeRequest&, FakeConnection& c) { c.Send(HttpResponse(200, "direct")); });
  // The .invalid name never resolves, so only the proxy can answer.
  const Fetch invalid = at("http://models.invalid/v1/models");
  const std::string viaProxy = "200 |via proxy http://models.invalid/v1/models|END";
  for (std::string var : {"HTTP_PROXY", "http_proxy"}) {
    SCOPED_TRACE(var);
    std::vector<std::string> got = fetch(
        {invalid, at(direct.url()), at(kPaths[1].spell(direct.url()))}, {var + "=" + proxy.url()});
    EXPECT_EQ(got, (std::vector<std::string>{viaProxy, "200 |direct|END", "200 |direct|END"}));
  }
  // NO_PROXY names hosts and the names under them; "*" names all.
  struct Case {
    std::string noProxy, want;
  };
  const std::vector<Case> cases = {
      {"other.test", viaProxy},    {"invalid", "ERR"},   {".models.invalid", "ERR"},
      {"odels.invalid", viaProxy}, {"a.test, *", "ERR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.noProxy);
    EXPECT_EQ(fetchOne(invalid, {"HTTP_PROXY=" + proxy.url(), "NO_PROXY=" + c.noProxy}), c.want);
  }
}

// The client's hang-up ends the transfer at once and closes the upstream connection, on both
// paths: the upstream, which goes on like a model sending tokens, finds it closed. (Wine closes
// the socket of a WinHTTP request only once a receive under way returns, so the upstream's next
// token is what shows it there; Windows closes it with the handle.) While nobody reads, the
// upstream is not read either.
TEST_F(WindowsClient, HangUpEndsTheTransferAndASlowReaderPausesIt) {
  constexpr std::size_t kBody = 64 << 20;
  constexpr std::size_t kSlice = 64 << 10;
  std::atomic<std::size_t> sent{0};
  auto closed = std::make_shared<Gate>();
  FakeServer server([&](const FakeRequest& r, FakeConnection& c) {
    if (r.target == "/hang-up") {
      c.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nxx\r\n");
      for (int token = 0; token < 100; token++) {
        if (c.WaitPeerClosed(100ms)) {
          closed->Open();
          return;
        }
        c.Send("2\r\nyy\r\n");
      }
    } else if (r.target == "/verdict") {
      // Asked while the driver still runs: its own end would close every connection.
      closed->Wait();
      c.Send(HttpResponse(200, closed->open ? "closed" : "open"));
    } else {
      sent = 0;
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n");
      const std::string slice(kSlice, 'p');
      while (sent < kBody && c.Send(slice)) sent += kSlice;
    }
  });
  for (const Path& path : kPaths) {
    SCOPED_TRACE(path.name);
    closed = std::make_shared<Gate>();
    Fetch hangUp = at(path.spell(server.url() + "/hang-up"), "GET", 2);
    hangUp.hangUpAfter = 1;
    EXPECT_EQ(fetch({hangUp, at(server.url() + "/verdict")}),
              (std::vector<std::string>{"200 |xx|ERR", "200 |closed|END"}));

    // A pause of 2 s after the first piece, then a hang-up after the second.
    Fetch slow = at(path.spell(server.url() + "/slow"), "GET", 16);
    slow.pauseMs = 2000;
    slow.hangUpAfter = 2;
    EXPECT_EQ(fetchOne(slow), "200 |" + std::string(32, 'p') + "|ERR");
    // What the socket buffers on both sides hold, well under the body.
    EXPECT_LT(sent.load(), kBody / 4);
  }
}

}  // namespace
}  // namespace kest::test
