// Requests as clients send them: keep-alive, pipelining, bodies, 100-continue, broken input.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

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

// `kilobytes` header fields of about 1 KB each.
std::string manyHeaders(int kilobytes) {
  std::string out;
  // Names run from X-H0 to X-H(n-1), so 900 fields end with X-H899. Each field stays far below 64
  // KB, which means only the total can exceed a limit.
  for (int i = 0; i < kilobytes; ++i) {
    out += "X-H" + std::to_string(i) + ": " + std::string(1000, 'v') + "\r\n";
  }
  return out;
}

// The kept-open form of an answer: it has no Connection header, so comparing against it also
// checks that the server did not announce a close. The date varies, hence the asterisk, and
// received text goes through MaskDate first.
std::string answer(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nDate: *\r\n\r\n" + std::string(body);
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

TEST(Connection, BodyCutOffIsAReadError) {
  // Declared before the server, and so destroyed after it, because the handler refers to it.
  std::promise<std::string> result;
  TestServer server([&](ResponseWriter& w, Request& r) -> Task<> {
    auto body = co_await r.readBody();
    result.set_value(body ? "read " + std::string(*body) : "error");
    w.Write("x");
  });
  auto client = std::make_unique<RawClient>(server.port());
  // Only 3 of the 10 announced bytes are sent. Shutting down the sending side then gives the
  // server end of input while the socket stays open.
  client->Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  ::shutdown(client->fd(), SHUT_WR);
  auto seen = result.get_future();
  // Stops the test here if the handler never reported, since get() would then block.
  ASSERT_TRUE(Ready(seen));
  EXPECT_EQ(seen.get(), "error");
}

TEST(Connection, MalformedRequestsGet400AndClose) {
  struct Case {
    std::string name;
    std::string request;
  };
  // The two size cases each break one limit: 1100 fields come to about 1.11 million bytes with
  // every field small, while 70 * 1024 is 71680 bytes in a single field, over 65536.
  const Case cases[] = {
      {"garbage", "HELLO\r\n\r\n"},
      {"header without colon", "GET / HTTP/1.1\r\nBad header\r\n\r\n"},
      {"space in method", "G T / HTTP/1.1\r\n\r\n"},
      {"version 2", "GET / HTTP/2.0\r\nHost: x\r\n\r\n"},
      {"bad content length", "POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n"},
      {"bad chunk size", "POST /body HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
      {"head over 1 MB", "GET / HTTP/1.1\r\n" + manyHeaders(1100) + "\r\n"},
      {"one field over 64 KB",
       "GET / HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n"},
  };
  TestServer server(echo);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a connection of its own, as the server closes it afterwards.
    RawClient client(server.port());
    client.Send(c.request);
    bool closed = false;
    std::string got = client.ReadToClose(&closed);
    EXPECT_TRUE(closed);
    if (c.name == "bad chunk size") {
      // The head was fine, so the handler ran; its body read failed and the connection ended.
      EXPECT_EQ(MaskDate(got),
                "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 28\r\n"
                "Date: *\r\n\r\nPOST path=/body query= error");
      continue;
    }
    EXPECT_EQ(MaskDate(got),
              "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 15\r\n"
              "Content-Type: text/plain; charset=utf-8\r\nDate: *\r\n\r\n400 Bad Request");
  }
  // After all the broken input, the same server must still serve a new client.
  RawClient client(server.port());
  client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(MaskDate(client.ReadResponse()), answer("GET path=/ query="));
}

TEST(Connection, LargeHeadUnderTheLimitIsServed) {
  TestServer server([](ResponseWriter& w, Request& r) {
    w.Write(std::to_string(r.headers.size()) + " " + std::string(r.header("X-H899")));
  });
  RawClient client(server.port());
  // About 909,000 bytes, below the 1 MB limit. There is no Host field, so the count is exactly
  // 900, and its absence alone does not cause a 400.
  client.Send("GET / HTTP/1.1\r\n" + manyHeaders(900) + "\r\n");
  EXPECT_EQ(MaskDate(client.ReadResponse()), answer("900 " + std::string(1000, 'v')));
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
