/*
 * Serves canned answers chosen by request target and pairs them with tables of what a client must
 * make of each. Handlers run on the connection threads of FakeServer, so what they share matters.
 * AnswerServer's texts are filled in its constructor and only read afterwards, while both servers
 * of RedirectServers append to one log under a mutex. A test sends a request from the tables, then
 * compares the client's transcript, or the log that Take() empties, with the expected text.
 */
#include "support/client_cases.h"

#include <chrono>
#include <cstdlib>

namespace kest::test {

using namespace std::chrono_literals;

// The waits end early when the client hangs up, so a test whose time limit fires does not sit out
// the full 10 s.
FakeHandler SlowAnswers() {
  return [](const FakeRequest& r, FakeConnection& c) {
    if (r.target == "/silent") {
      c.WaitPeerClosed(10s);
    } else if (r.target == "/late-body") {
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
      // The head promised 5 bytes, and "later" is exactly 5, so a client that outlasts the wait
      // gets a complete answer rather than another kind of failure.
      if (!c.WaitPeerClosed(10s)) c.Send("later");
    } else if (r.target == "/slow") {
      c.WaitPeerClosed(400ms);
      c.Send(HttpResponse(200, "slow"));
    }
  };
}

AnswerServer::AnswerServer()
    : json_(Fixture("ollama-tags.json")),
      large_(200000, '\0'),
      other_([](const FakeRequest& r, FakeConnection& c) {
        // Echoes method and target, so the transcript itself proves that the redirect arrived here
        // and how it was asked.
        c.Send(HttpResponse(200, "other saw " + r.method + " " + r.target));
      }),
      server_([this](const FakeRequest& r, FakeConnection& c) {
        const std::string& t = r.target;
        if (t == "/length") {
          c.Send(HttpResponse(200, "hello", "text/plain"));
        } else if (t.starts_with("/status/")) {
          // The digits start after the 8 characters of "/status/", so "/status/404" gives 404. A
          // 204 carries no body by definition; bytes after its head would be taken for the start
          // of another response.
          int code = std::atoi(t.c_str() + 8);
          c.Send(HttpResponse(code, code == 204 ? "" : "body", "text/plain"));
        } else if (t == "/chunked") {
          c.Send(
              "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
              "chunked\r\n\r\n3\r\nabc\r\n5\r\ndefgh\r\n0\r\n\r\n");
        } else if (t == "/gzip") {
          // Compressed only for a client that offers it.
          c.Send(r.header("Accept-Encoding") == "gzip"
                     ? HttpResponse(200, Gzip(json_), "application/json",
                                    {{"Content-Encoding", "gzip"}})
                     : HttpResponse(400, "no gzip offered"));
        } else if (t == "/until-close") {
          c.Send(
              "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n"
              "data: 1\n\n");
          // With neither a length nor chunks, the close is what ends the body, so here it means a
          // clean end.
          c.Close();
        } else if (t == "/interim") {
          // Both heads go out in one send, so the client must skip the 100 and keep parsing the
          // same bytes to reach the 201.
          c.Send(
              "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok");
        } else if (t == "/large") {
          c.Send(HttpResponse(200, large_));
        } else if (t.starts_with("/hop/")) {
          // /hop/N leads through N redirects of every kind to /hop/0.
          int n = std::atoi(t.c_str() + 5);
          // Ten hops use each code twice: /hop/10 answers 301 (10 % 5 = 0), /hop/9 308, /hop/8
          // 307, and so on down to /hop/1 with 302.
          const int codes[] = {301, 302, 303, 307, 308};
          c.Send(n == 0 ? HttpResponse(200, "landed " + r.method, "text/plain")
                        : HttpResponse(codes[n % 5], "moved", "text/html",
                                       {{"Location", "/hop/" + std::to_string(n - 1)}}));
        } else if (t.starts_with("/cross/")) {
          // By name: what follows is the remote side's, with what is left of the ten redirects.
          int n = std::atoi(t.c_str() + 7);
          // This redirect counts as one itself: /cross/10 goes to /hop/9, ten redirects in all,
          // while /cross/11 goes to /hop/10 and makes eleven.
          c.Send(HttpResponse(302, "", "",
                              {{"Location", "http://localhost:" + std::to_string(port()) + "/hop/" +
                                                std::to_string(n - 1)}}));
        } else if (t == "/elsewhere") {
          // The second server has a port of its own, so following this needs a new connection.
          c.Send(HttpResponse(307, "", "", {{"Location", other_.url() + "/there"}}));
        } else if (t == "/short") {
          c.Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd");
          c.Close();
        } else if (t == "/cut-chunked") {
          c.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n");
          c.Close();
        } else if (t == "/cut-gzip") {
          // Neither a length nor chunks: only the compressed stream can tell it was cut.
          c.Send("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nConnection: close\r\n\r\n" +
                 Gzip(std::string_view(json_).substr(0, json_.size() / 2), false));
          // The flushed half inflates completely but has no gzip trailer, so the client can
          // deliver all of it and still has to report an error.
          c.Close();
        } else if (t == "/reset") {
          c.Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nxy");
          c.WaitPeerClosed(200ms);  // time for the head to be read before the reset
          c.Reset();
        } else if (t == "/no-answer") {
          c.Close();
        }
      }) {
  // The letters repeat after 26 bytes, so byte 26 is 'a' again. The server already listens here,
  // but its port becomes known only once the constructor returns, so no handler reads the text
  // while it is being filled.
  for (std::size_t i = 0; i < large_.size(); i++) large_[i] = static_cast<char>('a' + i % 26);
  // Each text reads status and content type, body, then how the body ended; a bare ERR means that
  // no response was handed over at all. The type is empty where the answer sends none.
  cases_ = {
      {"/length", "200 text/plain|hello|END"},
      // Any status is an answer.
      {"/status/204", "204 text/plain||END"},
      {"/status/404", "404 text/plain|body|END"},
      {"/status/500", "500 text/plain|body|END"},
      {"/status/503", "503 text/plain|body|END"},
      {"/chunked", "200 |abcdefgh|END"},
      {"/gzip", "200 application/json|" + json_ + "|END"},
      {"/until-close", "200 text/event-stream|data: 1\n\n|END"},
      {"/interim", "201 |ok|END"},
      {"/large", "200 |" + large_ + "|END"},
      {"/hop/0", "200 text/plain|landed GET|END"},
      {"/hop/1", "200 text/plain|landed GET|END"},
      {"/hop/10", "200 text/plain|landed GET|END"},
      {"/hop/11", "ERR"},
      {"/cross/10", "200 text/plain|landed GET|END"},
      {"/cross/11", "ERR"},
      {"/elsewhere", "200 |other saw GET /there|END"},
      // Cut off: the bytes that came, then an error, never a clean end.
      {"/short", "200 |abcd|ERR"},
      {"/cut-chunked", "200 |abc|ERR"},
      {"/cut-gzip", "200 |" + json_.substr(0, json_.size() / 2) + "|ERR"},
      {"/reset", "200 |xy|ERR"},
      // No answer at all.
      {"/no-answer", "ERR"},
  };
}

RedirectServers::RedirectServers(std::function<std::string(const std::string&)> spell)
    : other_([this](const FakeRequest& r, FakeConnection& c) {
        // Logging comes before answering, so once a client has its answer the line is already
        // there for Take().
        record("other", r);
        c.Send(HttpResponse(200, "landed"));
      }),
      server_([this](const FakeRequest& r, FakeConnection& c) {
        record("server", r);
        const std::string& t = r.target;
        auto moved = [&](int code, const std::string& location) {
          c.Send(HttpResponse(code, "moved", "text/plain", {{"Location", location}}));
        };
        // Matched as a prefix because the relative redirect arrives with a query, as
        // "/landed?q=1".
        if (t.starts_with("/landed")) {
          c.Send(HttpResponse(200, "landed"));
        } else if (t == "/dir/relative") {
          // Resolved against /dir/relative, ".." leaves /dir/, which gives /landed?q=1.
          moved(302, "../landed?q=1");
        } else if (t == "/elsewhere") {
          moved(307, spell_(other_.url()) + "/landed");
        } else {
          // The target is the code itself: "/303" is read past its slash as 303.
          moved(std::atoi(t.c_str() + 1), "/landed");
        }
      }),
      spell_(std::move(spell)) {}

void RedirectServers::record(const std::string& who, const FakeRequest& r) {
  // The space before the body is added only when there is one, so a GET line has no double space:
  // "server POST /307 {}" but "server GET /landed".
  std::string line = who + " " + r.method + " " + r.target + (r.body.empty() ? "" : " ") + r.body;
  // This fixed order makes the line independent of the order in which the client sent its headers.
  for (const char* name : {"Authorization", "Cookie"}) {
    if (!r.header(name).empty()) line += std::string(" ") + name + "=" + r.header(name);
  }
  std::lock_guard lock(mu_);
  seen_.push_back(line);
}

std::vector<std::string> RedirectServers::Take() {
  std::lock_guard lock(mu_);
  // Reading and emptying happen under one lock, so a line lands in exactly one call's result.
  return std::exchange(seen_, {});
}

const std::vector<RedirectServers::Case>& RedirectServers::Cases() {
  // Starts with a space, just as record() puts one before each credential; "Cookie=c=1" is the
  // name Cookie with the value "c=1".
  static const std::string auth = " Authorization=Bearer k Cookie=c=1";
  static const std::vector<Case> cases = {
      // Each hop is asked once; 301, 302 and 303 make a POST a GET without its body.
      {"POST", "/301", {"server POST /301 {}" + auth, "server GET /landed" + auth}},
      {"POST", "/302", {"server POST /302 {}" + auth, "server GET /landed" + auth}},
      {"POST", "/303", {"server POST /303 {}" + auth, "server GET /landed" + auth}},
      {"POST", "/307", {"server POST /307 {}" + auth, "server POST /landed {}" + auth}},
      {"POST", "/308", {"server POST /308 {}" + auth, "server POST /landed {}" + auth}},
      {"GET", "/303", {"server GET /303" + auth, "server GET /landed" + auth}},
      {"GET",
       "/dir/relative",
       {"server GET /dir/relative" + auth, "server GET /landed?q=1" + auth}},
      // Credentials stay with the host they were given for.
      {"POST", "/elsewhere", {"server POST /elsewhere {}" + auth, "other POST /landed {}"}},
  };
  return cases;
}

}  // namespace kest::test
