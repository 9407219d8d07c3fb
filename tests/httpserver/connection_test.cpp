// Requests as clients send them: keep-alive, pipelining, bodies, 100-continue, broken input.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "harness.h"

namespace kest::test {
namespace {

using httpserver::Request;
using httpserver::ResponseWriter;

// Answers with what it saw of the request, reading the body when the path says so.
Task<> echo(ResponseWriter& w, Request& r) {
  // The query is taken without its question mark, so "/a" and "/a?" give the same text.
  std::string out = r.method + " path=" + r.path + " query=" + r.query;
  // Bodies sent to other paths stay unread on purpose: the tests with /ignored need a handler that
  // answers without reading.
  if (r.path == "/body") {
    auto body = co_await r.readBody();
    // A failed read still answers with status 200; only the word "error" in the text tells it
    // apart.
    out += body ? " body=" + std::string(*body) : " error";
  }
  w.Write(out);
}

// `count` header fields "X-H<i>: v".
std::string manyFields(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += "X-H" + std::to_string(i) + ": v\r\n";
  return out;
}

// A GET whose head (request line, a Host and a padding field, the blank line) is `size` bytes.
std::string headOfSize(std::size_t size) {
  const std::string start = "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: ";
  const std::string end = "\r\n\r\n";
  return start + std::string(size - start.size() - end.size(), 'p') + end;
}

std::string answer(std::string_view body, bool close = false) {
  return std::string("HTTP/1.1 200 OK\r\n") + (close ? "Connection: close\r\n" : "") +
         "Content-Length: " + std::to_string(body.size()) + "\r\nDate: *\r\n\r\n" +
         std::string(body);
}

// The server's own plain answer to a request it does not serve, which ends the connection.
std::string refusal(std::string_view text) {
  return "HTTP/1.1 " + std::string(text) +
         "\r\nConnection: close\r\nContent-Length: " + std::to_string(text.size()) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nDate: *" + "\r\n\r\n" + std::string(text);
}

std::string_view faultName(httpserver::BodyFault fault) {
  switch (fault) {
    case httpserver::BodyFault::None:
      return "none";
    case httpserver::BodyFault::Broken:
      return "broken";
    case httpserver::BodyFault::TooLarge:
      return "too large";
    case httpserver::BodyFault::Stalled:
      return "stalled";
  }
  return "?";
}

// Reads the body on /body and tells what came of it; any other path leaves the body unread.
Task<> readOrFault(ResponseWriter& w, Request& r) {
  if (r.path != "/body") {
    w.Write("unread");
    co_return;
  }
  auto body = co_await r.readBody();
  w.Write(body ? "read " + std::to_string(body->size())
               : "fault " + std::string(faultName(r.bodyFault)));
}

std::string chunked(std::size_t size) {
  char head[32];
  std::snprintf(head, sizeof head, "%zx\r\n", size);
  return head + std::string(size, 'b') + "\r\n0\r\n\r\n";
}

TEST(Connection, RequestFieldsAsReceived) {
  Request seen;
  std::mutex mu;
  TestServer server([&](ResponseWriter& w, Request& r) {
    // The handler and the test body share `seen`, so both take this mutex.
    std::lock_guard lock(mu);
    seen = r;
    w.Write("");
  });
  RawClient client(server.port());
  client.Send(
      "PUT /v1/models?x=1&y=%20 HTTP/1.1\r\nHost: h\r\nX-Custom: one\r\nx-custom: two\r\n\r\n");
  // Waiting for the answer orders the two sides: the handler fills `seen` before it writes.
  client.ReadResponse();
  std::lock_guard lock(mu);
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.target, "/v1/models?x=1&y=%20");
  EXPECT_EQ(seen.path, "/v1/models");
  EXPECT_EQ(seen.query, "x=1&y=%20");
  // Lookup ignores case, and of two fields with the same name the first one wins.
  EXPECT_EQ(seen.header("X-CUSTOM"), "one");
  EXPECT_EQ(seen.header("host"), "h");
  EXPECT_EQ(seen.header("Missing"), "");
  EXPECT_NE(seen.hangUp, nullptr);
}

TEST(Connection, TargetsSplitIntoPathAndQuery) {
  struct Case {
    std::string_view target, want;
  };
  // The first question mark splits, so "/a?b?c" has the query "b?c". An absolute URL loses its
  // scheme and host, and an empty path becomes "/", while "//health" is kept whole as a path.
  const Case cases[] = {
      {"/", "GET path=/ query="},
      {"/a?", "GET path=/a query="},
      {"/a?b?c", "GET path=/a query=b?c"},
      {"//health", "GET path=//health query="},
      {"http://example.com/v1/models?q", "GET path=/v1/models query=q"},
      {"http://example.com", "GET path=/ query="},
  };
  TestServer server(echo);
  RawClient client(server.port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    client.Send("GET " + std::string(c.target) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(MaskDate(client.ReadResponse()), answer(c.want));
  }
}

TEST(Connection, KeepAliveAndPipelining) {
  TestServer server(echo);
  RawClient client(server.port());
  // One after the other on one connection...
  client.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(MaskDate(client.ReadResponse()), answer("GET path=/a query="));
  client.Send("POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(MaskDate(client.ReadResponse()), answer("POST path=/body query= body=abc"));
  // ...and several in one write, an unread body and a chunked one among them, answered in order.
  client.Send(
      "POST /ignored HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nXXXXX"
      "POST /body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "2\r\nhe\r\n3\r\nllo\r\n0\r\n\r\n"
      "\r\nGET /last?q HTTP/1.1\r\nHost: x\r\n\r\n");
  // The five unread bytes must be skipped before the next request is parsed; otherwise its request
  // line would start with "XXXXXPOST".
  EXPECT_EQ(MaskDate(client.ReadResponse()), answer("POST path=/ignored query="));
  EXPECT_EQ(MaskDate(client.ReadResponse()), answer("POST path=/body query= body=hello"));
  // The stray CRLF ahead of this request is tolerated.
  EXPECT_EQ(MaskDate(client.ReadResponse()), answer("GET path=/last query=q"));
}

// A handler that is done with a body early gives it back; the bytes of each later body on the
// connection are its own, whatever the buffer held or gave back before, and a chunked body that
// outgrows its first room keeps what it had.
TEST(Connection, DroppedBodiesAreGoneAndLaterOnesArriveWhole) {
  TestServer server([](ResponseWriter& w, Request& r) -> Task<> {
    auto body = co_await r.readBody();
    if (!body) {
      w.Write("fault");
      co_return;
    }
    const std::string seen =
        std::to_string(body->size()) + " " + std::to_string(std::hash<std::string_view>{}(*body));
    r.dropBody();
    w.Write(seen + ((co_await r.readBody()) ? " readable again" : " gone"));
  });
  RawClient client(server.port());
  auto pattern = [](std::size_t size, char first) {
    std::string out(size, first);
    for (std::size_t i = 0; i < size; i += 97) out[i] = static_cast<char>(first + i % 23);
    return out;
  };
  auto expected = [](const std::string& body) {
    return std::to_string(body.size()) + " " + std::to_string(std::hash<std::string_view>{}(body)) +
           " gone";
  };
  for (const auto& [size, first] : std::vector<std::pair<std::size_t, char>>{
           {200 << 10, 'a'}, {10, 'b'}, {300 << 10, 'c'}, {100 << 10, 'd'}}) {
    const std::string body = pattern(size, first);
    client.Send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) +
                "\r\n\r\n" + body);
    EXPECT_EQ(client.ReadAnswer().body, expected(body)) << size;
  }
  const std::string big = pattern((3 << 20) / 2, 'e');
  char head[32];
  std::snprintf(head, sizeof head, "%zx\r\n", big.size());
  client.Send("POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
              std::string(head) + big + "\r\n0\r\n\r\n");
  EXPECT_EQ(client.ReadAnswer().body, expected(big));
}

TEST(Connection, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
  TestServer server(echo);
  RawClient client(server.port());
  client.Send(
      "POST /body HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  // The client holds the body back until this arrives, so the exact match shows that nothing but
  // the interim answer was sent by then.
  EXPECT_EQ(client.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  client.Send("data");
  EXPECT_EQ(MaskDate(client.ReadResponse()), answer("POST path=/body query= body=data"));
  // The connection goes on.
  client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(MaskDate(client.ReadResponse()), answer("GET path=/ query="));
}

TEST(Connection, UnreadBodyAwaitingContinueEndsTheConnection) {
  TestServer server(echo);
  RawClient client(server.port());
  client.Send(
      "POST /ignored HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2048\r\n\r\n");
  bool closed = false;
  // No "100 Continue" comes first, because the handler never read the body. The server cannot tell
  // whether the 2048 bytes will still follow, so the connection cannot carry another request.
  EXPECT_EQ(MaskDate(client.ReadToClose(&closed)),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 25\r\nDate: *\r\n\r\n"
            "POST path=/ignored query=");
  EXPECT_TRUE(closed);
}

TEST(Connection, BodyCutOffIsABrokenRead) {
  TestServer server(readOrFault);
  RawClient client(server.port());
  client.Send("POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  ::shutdown(client.fd(), SHUT_WR);
  EXPECT_EQ(MaskDate(client.ReadToClose()), answer("fault broken", true));
}

// Each request is followed by another on the same connection, which must never be answered:
// after a request the server refuses, the bytes that follow cannot be told from its body.
TEST(Connection, RefusedRequestsGetTheirAnswerAndClose) {
  struct Case {
    std::string name;
    std::string request;
    std::string want;  // "" for the answer of a refusal of `status` text
    std::string_view status = "400 Bad Request";
  };
  const std::string post = "POST /body HTTP/1.1\r\nHost: x\r\n";
  const std::string te = post + "Transfer-Encoding: ";
  const Case cases[] = {
      {"garbage", "HELLO\r\n\r\n", ""},
      {"header without colon", "GET / HTTP/1.1\r\nHost: x\r\nBad header\r\n\r\n", ""},
      {"space in method", "G T / HTTP/1.1\r\nHost: x\r\n\r\n", ""},
      {"version 2", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", ""},
      {"bad content length", post + "Content-Length: abc\r\n\r\n", ""},
      {"content length past 64 bits", post + "Content-Length: 18446744073709551616\r\n\r\n", ""},
      // The head was fine, so the handler ran; its body read failed and the connection ended.
      {"bad chunk size", te + "chunked\r\n\r\nzz\r\n", answer("fault broken", true)},
      {"no host", "GET / HTTP/1.1\r\n\r\n", ""},
      {"two hosts", "GET / HTTP/1.1\r\nHost: x\r\nhost: x\r\n\r\n", ""},
      {"two hosts, HTTP/1.0", "GET / HTTP/1.0\r\nHost: x\r\nHost: y\r\n\r\n", ""},
      {"length, then chunked", post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
       ""},
      {"chunked, then length", te + "chunked\r\nContent-Length: 5\r\n\r\n", ""},
      {"gzip and a length", te + "gzip\r\nContent-Length: 5\r\n\r\n", ""},
      {"chunked twice", te + "chunked\r\nTransfer-Encoding: chunked\r\n\r\n", ""},
      {"gzip", te + "gzip\r\n\r\n", "", "501 Not Implemented"},
      {"identity", te + "identity\r\n\r\n", "", "501 Not Implemented"},
      {"chunked, gzip", te + "chunked, gzip\r\n\r\n", "", "501 Not Implemented"},
      {"gzip, chunked", te + "gzip, chunked\r\n\r\n", "", "501 Not Implemented"},
      {"gzip, then chunked", te + "gzip\r\nTransfer-Encoding: chunked\r\n\r\n", "",
       "501 Not Implemented"},
      {"empty coding", te + "\r\n\r\n", "", "501 Not Implemented"},
      {"101 fields", "GET / HTTP/1.1\r\nHost: x\r\n" + manyFields(100) + "\r\n", "",
       "431 Request Header Fields Too Large"},
      {"one field over 64 KiB",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n", "",
       "431 Request Header Fields Too Large"},
      {"request line over 64 KiB", "GET /" + std::string(70 * 1024, 'a') + " HTTP/1.1\r\n\r\n", "",
       "431 Request Header Fields Too Large"},
      {"head over 1 MB", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1100 << 10, 'a'), "",
       "431 Request Header Fields Too Large"},
  };
  TestServer server(readOrFault);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    client.Send(c.request + "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n");
    bool closed = false;
    EXPECT_EQ(MaskDate(client.ReadToClose(&closed)), c.want.empty() ? refusal(c.status) : c.want);
    EXPECT_TRUE(closed);
  }
  RawClient client(server.port());
  client.Send("GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(MaskDate(client.ReadToClose()), answer("unread", true));
}

// A head is measured whole, however its bytes came in: here in pieces, as this limit is larger
// than one read from the socket.
TEST(Connection, HeadsUpToTheLimitsAreServed) {
  httpserver::Limits limits;
  limits.maxHead = 200 << 10;
  TestServer server(
      [](ResponseWriter& w, Request& r) { w.Write(std::to_string(r.headers.size()) + " fields"); },
      limits);
  struct Case {
    std::string name, request, want;
  };
  const Case cases[] = {
      {"head at the limit", headOfSize(limits.maxHead), answer("2 fields")},
      {"head a byte short", headOfSize(limits.maxHead - 1), answer("2 fields")},
      {"head a byte over", headOfSize(limits.maxHead + 1),
       refusal("431 Request Header Fields Too Large")},
      {"100 fields", "GET / HTTP/1.1\r\nHost: x\r\n" + manyFields(99) + "\r\n",
       answer("100 fields")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    client.Send(c.request);
    EXPECT_EQ(MaskDate(client.ReadResponse()), c.want);
  }
}

// Each request is followed by a GET of /next that closes the connection: answered when the
// connection could go on after the first.
TEST(Connection, BodiesOverTheLimitAreRefusedAndEndTheConnection) {
  httpserver::Limits limits;
  limits.maxBody = 1000;
  TestServer server(readOrFault, limits);
  struct Case {
    std::string name, request, want;
  };
  const std::string post = "POST /body HTTP/1.1\r\nHost: x\r\n";
  const std::string other = "POST /other HTTP/1.1\r\nHost: x\r\n";
  const std::string next = answer("unread", true);
  const std::string tooLarge = answer("fault too large", true);
  const Case cases[] = {
      {"length at the limit", post + "Content-Length: 1000\r\n\r\n" + std::string(1000, 'b'),
       answer("read 1000") + next},
      {"chunked at the limit", post + "Transfer-Encoding: chunked\r\n\r\n" + chunked(1000),
       answer("read 1000") + next},
      // Refused on its length alone: no body byte is sent, and none is waited for.
      {"length over the limit", post + "Content-Length: 1001\r\n\r\n", tooLarge},
      // No "100 Continue" invites a body that would be refused.
      {"2^63 awaiting 100-continue",
       post + "Expect: 100-continue\r\nContent-Length: 9223372036854775808\r\n\r\n", tooLarge},
      {"chunked over the limit", post + "Transfer-Encoding: chunked\r\n\r\n" + chunked(1001),
       tooLarge},
      {"a chunk of a gigabyte, cut short past the limit",
       post + "Transfer-Encoding: chunked\r\n\r\n40000000\r\n" + std::string(1001, 'b'), tooLarge},
      {"unread, at the limit", other + "Content-Length: 1000\r\n\r\n" + std::string(1000, 'b'),
       answer("unread") + next},
      {"unread, length over the limit", other + "Content-Length: 1099511627776\r\n\r\n",
       answer("unread", true)},
      // Its size is only known once the limit has been read past, after the answer went out.
      {"unread, chunked over the limit",
       other + "Transfer-Encoding: chunked\r\n\r\n" + chunked(200000), answer("unread")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    client.Send(c.request + "GET /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    bool closed = false;
    EXPECT_EQ(MaskDate(client.ReadToClose(&closed)), c.want);
    EXPECT_TRUE(closed);
  }
}

class CurlClient : public testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running at all.
    if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl not installed";
  }
};

TEST_F(CurlClient, ExpectContinueWith2KBody) {
  TestServer server([](ResponseWriter& w, Request& r) -> Task<> {
    auto body = co_await r.readBody();
    // The length and the last 8 bytes show that the body arrived whole; substr would throw on a
    // body shorter than 2040 bytes.
    w.Write(body ? std::to_string(body->size()) + " " + std::string(body->substr(2040)) : "error");
  });
  std::string path = testing::TempDir() + "kest_httpserver_body.bin";
  {
    // The inner scope closes the file, so everything is written out before curl reads it.
    std::ofstream out(path, std::ios::binary);
    out << std::string(2040, 'b') << "12345678";
  }
  // curl waits for "100 Continue" far longer than the whole transfer may take, so a server that
  // never sent it fails the transfer instead of getting the body after a pause.
  std::string out = Curl({"--expect100-timeout", "3600", "-H", "Expect: 100-continue",
                          "--data-binary", "@" + path, server.url() + "/upload"});
  EXPECT_EQ(out, "2048 12345678");
  std::filesystem::remove(path);
}

TEST_F(CurlClient, ReusesTheConnectionAndReadsStreams) {
  TestServer server([](ResponseWriter& w, Request& r) -> Task<> {
    w.Write("piece1 ");
    // The first piece leaves before the handler has finished, so the head cannot state the total
    // length.
    co_await w.Flush();
    w.Write(r.path);
  });
  // num_connects counts the new connections a transfer opened: 1 for the first, 0 for the second,
  // which reused it.
  EXPECT_EQ(Curl({"-w", " %{num_connects}\n", server.url() + "/a", server.url() + "/b"}),
            "piece1 /a 1\npiece1 /b 0\n");
  // HTTP/1.0 has no chunked encoding, so the streamed body must arrive without chunk framing.
  EXPECT_EQ(Curl({"-0", server.url() + "/old"}), "piece1 /old");
  // A HEAD request; the first 17 characters are the status line with its CRLF.
  EXPECT_EQ(Curl({"-I", server.url() + "/"}).substr(0, 17), "HTTP/1.1 200 OK\r\n");
}

}  // namespace
}  // namespace kest::test
