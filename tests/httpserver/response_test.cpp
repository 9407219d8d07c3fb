// What a handler's answer looks like on the wire, byte for byte.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <future>
#include <stdexcept>
#include <string>

#include "harness.h"

namespace kest::test {
namespace {

using httpserver::Request;
using httpserver::ResponseWriter;

// Hands a handler to a TestServer, sends raw request text through a RawClient on the server's
// port, and compares the answer with the full expected text. Answers that carry the current time
// pass through MaskDate first, so the expected text can hold "Date: *". Where timing matters, the
// handler waits on a future that the client side completes, which fixes what has been sent before
// the next step. Handlers capture such promises and futures by reference, so these are declared
// before the server and outlive it. Several requests joined in one Send test that answers on one
// connection stay apart.
std::string get(std::string_view target = "/") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

TEST(Response, WholeAnswerGoesOutWithContentLength) {
  TestServer server([](ResponseWriter& w, Request&) {
    // Set first and in lower case, yet expected last as X-Kestrelhub-Tier: names are put in
    // canonical case and headers go out sorted by name.
    w.SetHeader("x-kestrelhub-tier", "local-0-rub");
    w.SetHeader("Content-Type", "application/json");
    w.Write("{\"a\":");
    // Nothing is flushed, so the length is known when the handler returns: 5 bytes and 2 bytes
    // give Content-Length 7.
    w.Write("1}");
  });
  RawClient client(server.port());
  client.Send(get());
  EXPECT_EQ(MaskDate(client.ReadResponse()),
            "HTTP/1.1 200 OK\r\n"
            "Content-Length: 7\r\n"
            "Content-Type: application/json\r\n"
            "Date: *\r\n"
            "X-Kestrelhub-Tier: local-0-rub\r\n"
            "\r\n"
            "{\"a\":1}");
}

TEST(Response, FlushedPiecesLeaveOneByOneAsChunks) {
  std::promise<void> firstSeen;
  auto seen = firstSeen.get_future().share();
  TestServer server([&](ResponseWriter& w, Request&) -> Task<> {
    w.SetHeader("Content-Type", "text/event-stream; charset=utf-8");
    w.Write("data: 1\n\n");
    // The head leaves here, before the body's length is known, so the answer must be chunked and
    // has no Content-Length.
    co_await w.Flush();
    // The next piece is written only once the client holds the first one.
    co_await WaitFor(seen);
    w.Write("data: ");
    // Writes between two flushes share one chunk: 6 and 3 bytes go out as a single chunk of 9.
    w.Write("2\n\n");
    co_await w.Flush();
    co_await w.Flush();  // nothing buffered: must not end the body early
    // Left unflushed on purpose: the end of the handler must send it as the last chunk, followed
    // by the terminator.
    w.Write("tail");
  });
  RawClient client(server.port());
  client.Send(get());
  // Completes only if the first chunk, its closing line break included, arrives while the handler
  // is still waiting. Setting the promise before this read would no longer prove that the piece
  // left on its own.
  std::string first = client.ReadUntil("data: 1\n\n\r\n");
  firstSeen.set_value();
  EXPECT_EQ(MaskDate(first + client.ReadUntil("0\r\n\r\n")),
            "HTTP/1.1 200 OK\r\n"
            "Content-Type: text/event-stream; charset=utf-8\r\n"
            "Date: *\r\n"
            "Transfer-Encoding: chunked\r\n"
            "\r\n"
            "9\r\ndata: 1\n\n\r\n"
            "9\r\ndata: 2\n\n\r\n"
            "4\r\ntail\r\n"
            "0\r\n\r\n");
}

TEST(Response, FlushBeforeAnyBodySendsTheHeadAtOnce) {
  std::promise<void> headSeen;
  auto seen = headSeen.get_future().share();
  TestServer server([&](ResponseWriter& w, Request&) -> Task<> {
    w.WriteHeader(201);
    // With no body bytes yet, only the head may go out. An empty chunk would read as "0", which
    // ends a chunked body.
    co_await w.Flush();
    co_await WaitFor(seen);
  });
  RawClient client(server.port());
  client.Send(get());
  EXPECT_EQ(MaskDate(client.ReadUntil("\r\n\r\n")),
            "HTTP/1.1 201 Created\r\nDate: *\r\nTransfer-Encoding: chunked\r\n\r\n");
  headSeen.set_value();
  EXPECT_EQ(client.ReadUntil("\r\n\r\n"), "0\r\n\r\n");
}

TEST(Response, HeaderNamesAndValuesAreMadeSafe) {
  TestServer server([](ResponseWriter& w, Request&) {
    w.SetHeader("ACCESS-control-allow-ORIGIN", "*");
    // Blanks at both ends are trimmed, and CR and LF each become a space. The value stays on one
    // line with two spaces after "evil", and no Set-Cookie header comes into being.
    w.SetHeader("x-kestrelhub-model", "  evil\r\nSet-Cookie: a=b \t");
    w.SetHeader("X-Replaced", "first");
    // Names are matched without regard to case, so this replaces the value above instead of adding
    // a second header; the delete below matches the same way.
    w.SetHeader("x-replaced", "second");
    w.SetHeader("X-Deleted", "gone");
    w.DeleteHeader("x-DELETED");
    w.SetHeader("Bad Name\r\nInjected", "v");  // not a header name: never sent
    // A Date set by the handler is kept, which is why this test compares the answer without
    // MaskDate.
    w.SetHeader("Date", "Thu, 01 Jan 1970 00:00:00 GMT");
    // Fixes the status and the handler's headers, so X-Too-Late does not appear. Content-Length is
    // still added afterwards, once the body is known to be empty.
    w.WriteHeader(404);
    w.SetHeader("X-Too-Late", "after the status");
    w.WriteHeader(500);  // the first status stands
  });
  RawClient client(server.port());
  client.Send(get());
  EXPECT_EQ(client.ReadResponse(),
            "HTTP/1.1 404 Not Found\r\n"
            "Access-Control-Allow-Origin: *\r\n"
            "Content-Length: 0\r\n"
            "Date: Thu, 01 Jan 1970 00:00:00 GMT\r\n"
            "X-Kestrelhub-Model: evil  Set-Cookie: a=b\r\n"
            "X-Replaced: second\r\n"
            "\r\n");
}

TEST(Response, PlainTextErrorAnswer) {
  TestServer server([](ResponseWriter& w, Request&) {
    // Must not survive: the error text is 42 bytes and PlainError ends it with a newline, so 43
    // goes out. The unrelated header set next is kept.
    w.SetHeader("Content-Length", "999");
    w.SetHeader("Access-Control-Allow-Origin", "*");
    httpserver::PlainError(w, "{\"error\":{\"message\":\"Method not allowed\"}}", 405);
  });
  RawClient client(server.port());
  client.Send(get());
  EXPECT_EQ(MaskDate(client.ReadResponse()),
            "HTTP/1.1 405 Method Not Allowed\r\n"
            "Access-Control-Allow-Origin: *\r\n"
            "Content-Length: 43\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Date: *\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "\r\n"
            "{\"error\":{\"message\":\"Method not allowed\"}}\n");
}

TEST(Response, StatusesWithoutBody) {
  struct Case {
    int status;
    bool flush;
    std::string_view want;
  };
  // 204 and 304 drop both the written body and the handler's Content-Length, and a flush must not
  // bring in chunked encoding. 299 has no reason phrase but keeps the space after the code. 42 is
  // no valid status and goes out as 500, with the body intact.
  const Case cases[] = {
      {204, false, "HTTP/1.1 204 No Content\r\nDate: *\r\n\r\n"},
      {204, true, "HTTP/1.1 204 No Content\r\nDate: *\r\n\r\n"},
      {304, false, "HTTP/1.1 304 Not Modified\r\nDate: *\r\n\r\n"},
      {299, false, "HTTP/1.1 299 \r\nContent-Length: 4\r\nDate: *\r\n\r\nbody"},
      {42, false, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\nDate: *\r\n\r\nbody"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    TestServer server([&](ResponseWriter& w, Request&) -> Task<> {
      w.SetHeader("Content-Length", "4");
      w.WriteHeader(c.status);
      w.Write("body");
      if (c.flush) co_await w.Flush();
    });
    RawClient client(server.port());
    // The second request shows that no stray body bytes were left on the connection.
    client.Send(get() + get());
    // The reader has to be told that no body follows, since these heads carry no length to go by.
    bool bodiless = c.status == 204 || c.status == 304;
    EXPECT_EQ(MaskDate(client.ReadResponse(bodiless)), c.want);
    EXPECT_EQ(MaskDate(client.ReadResponse(bodiless)), c.want);
  }
}

TEST(Response, HeadGetsTheHeadersOfGetAndNoBody) {
  auto handler = [](ResponseWriter& w, Request& r) -> Task<> {
    w.Write("hello");
    if (r.path == "/stream") co_await w.Flush();
  };
  TestServer server(handler);
  RawClient client(server.port());
  // All three requests go out at once. Body bytes wrongly sent after a HEAD answer would be read
  // as the start of the next one and break its comparison.
  client.Send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\nHEAD /stream HTTP/1.1\r\nHost: x\r\n\r\n" + get());
  EXPECT_EQ(MaskDate(client.ReadResponse(true)),
            "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nDate: *\r\n\r\n");
  // The flushed form announces chunked as GET would, but neither a chunk nor the terminating "0"
  // may follow.
  EXPECT_EQ(MaskDate(client.ReadResponse(true)),
            "HTTP/1.1 200 OK\r\nDate: *\r\nTransfer-Encoding: chunked\r\n\r\n");
  EXPECT_EQ(MaskDate(client.ReadResponse()),
            "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nDate: *\r\n\r\nhello");
}

TEST(Response, Http10ClientsGetNoChunks) {
  auto handler = [](ResponseWriter& w, Request& r) -> Task<> {
    w.Write("one,");
    if (r.path == "/stream") co_await w.Flush();
    w.Write("two");
  };
  TestServer server(handler);
  {
    SCOPED_TRACE("no keep-alive asked");
    RawClient client(server.port());
    client.Send("GET / HTTP/1.0\r\n\r\n");
    bool closed = false;
    EXPECT_EQ(MaskDate(client.ReadToClose(&closed)),
              "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 7\r\nDate: *\r\n\r\n"
              "one,two");
    EXPECT_TRUE(closed);
  }
  {
    SCOPED_TRACE("keep-alive asked, then a flushed answer ends with the close");
    RawClient client(server.port());
    client.Send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(MaskDate(client.ReadResponse()),
              "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 7\r\nDate: *\r\n\r\n"
              "one,two");
    // Sent on the same connection, so it also proves that the previous answer left it open.
    client.Send("GET /stream HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    bool closed = false;
    // HTTP/1.0 has no chunks and the flush came before the length was known, so only the close can
    // mark the end of the body. That overrides the client's keep-alive.
    EXPECT_EQ(MaskDate(client.ReadToClose(&closed)),
              "HTTP/1.1 200 OK\r\nConnection: close\r\nDate: *\r\n\r\none,two");
    EXPECT_TRUE(closed);
  }
}

TEST(Response, ConnectionCloseAskedByEitherSide) {
  TestServer server([](ResponseWriter& w, Request& r) {
    if (r.path == "/bye") w.SetHeader("Connection", "close");
    if (r.path == "/stream") w.SetHeader("Connection", "keep-alive");
    w.Write("x");
  });
  {
    SCOPED_TRACE("client");
    RawClient client(server.port());
    client.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    bool closed = false;
    EXPECT_EQ(MaskDate(client.ReadToClose(&closed)),
              "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\nDate: *\r\n\r\nx");
    EXPECT_TRUE(closed);
  }
  {
    SCOPED_TRACE("handler");
    RawClient client(server.port());
    // The first answer must leave the connection open for the second, whose handler then ends it.
    // The path "/stream" only selects a header here; nothing is flushed.
    client.Send(get("/stream") + get("/bye"));
    bool closed = false;
    EXPECT_EQ(MaskDate(client.ReadToClose(&closed)),
              "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 1\r\nDate: *\r\n\r\nx"
              "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\nDate: *\r\n\r\nx");
    EXPECT_TRUE(closed);
  }
}

TEST(Response, HandlerExceptionAnswers500AndServerGoesOn) {
  TestServer server([](ResponseWriter& w, Request& r) {
    if (r.path == "/throw") {
      w.SetHeader("X-Half", "done");
      w.Write("partial");
      // Nothing has been sent yet, so the buffered "partial" and X-Half can be dropped and a
      // complete 500 answer put in their place.
      throw std::runtime_error("boom");
    }
    w.Write("fine");
  });
  {
    RawClient client(server.port());
    client.Send(get("/throw"));
    bool closed = false;
    EXPECT_EQ(MaskDate(client.ReadToClose(&closed)),
              "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nContent-Length: 25\r\n"
              "Content-Type: text/plain; charset=utf-8\r\nDate: *\r\n\r\n"
              "500 Internal Server Error");
    EXPECT_TRUE(closed);
  }
  // A new connection is needed because the failed request closed the first one.
  RawClient client(server.port());
  client.Send(get());
  EXPECT_EQ(MaskDate(client.ReadResponse()),
            "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nDate: *\r\n\r\nfine");
}

// More than one write's worth of pieces, and more than the socket takes while the client waits:
// what does not go out at once must follow in order, none of it lost or sent twice.
TEST(Response, AnswerLargerThanTheSocketTakesGoesOutWhole) {
  std::string expected;
  std::promise<void> waitingForRoom;
  TestServer server([&](ResponseWriter& w, Request&) -> Task<> {
    for (int i = 0; i < 200; ++i) {
      // Length and letter change from piece to piece, so a lost, repeated or swapped piece shows
      // in the comparison. Together they make 8,211,900 bytes.
      w.Write(std::string(40 * 1024 + i, static_cast<char>('a' + i % 26)));
      // Ends the chunk without waiting for the socket. Each piece thus becomes a chunk of its own,
      // which the count of 200 below checks.
      w.Cut();
    }
    // A connection's loop thread runs what is posted to it only once the handler yields: here,
    // once End has handed the socket all it takes and waits for room for the rest.
    boost::asio::post(co_await boost::asio::this_coro::executor,
                      [&] { waitingForRoom.set_value(); });
    co_await w.End();
  });
  for (int i = 0; i < 200; ++i) expected += std::string(40 * 1024 + i, 'a' + i % 26);
  RawClient client(server.port());
  client.Send(get());
  // The client reads nothing until then, so the socket is full when End writes.
  ASSERT_TRUE(Ready(waitingForRoom.get_future()));
  // The body holds only lowercase letters, so this sequence can match nothing but the end of the
  // answer.
  std::string answer = client.ReadUntil("\r\n0\r\n\r\n");
  std::size_t at = answer.find("\r\n\r\n");
  ASSERT_NE(at, std::string::npos);
  EXPECT_NE(answer.substr(0, at).find("Transfer-Encoding: chunked"), std::string::npos);
  std::string body;
  std::size_t chunks = 0;
  // Starts past the blank line after the head. Each turn reads a hexadecimal size, takes that many
  // bytes, checks the line break behind them and moves on, until size 0. The first piece, 40960
  // bytes, has the size a000.
  for (at += 4;;) {
    std::size_t end = answer.find("\r\n", at);
    ASSERT_NE(end, std::string::npos);
    std::size_t size = std::stoul(answer.substr(at, end - at), nullptr, 16);
    if (size == 0) break;
    body += answer.substr(end + 2, size);
    ASSERT_EQ(answer.substr(end + 2 + size, 2), "\r\n");
    at = end + 2 + size + 2;
    ++chunks;
  }
  EXPECT_EQ(chunks, 200u);
  // Compared as a bool so that a failure prints the two sizes and not megabytes of text.
  EXPECT_TRUE(body == expected) << "body of " << body.size() << " bytes, " << expected.size()
                                << " expected";
}

TEST(Response, WriteToAGoneClientReportsFalse) {
  std::promise<void> clientGone;
  auto gone = clientGone.get_future().share();
  std::promise<int> failedAfter;
  TestServer server([&](ResponseWriter& w, Request&) -> Task<> {
    w.Write("first");
    co_await w.Flush();
    co_await WaitFor(gone);
    // The peer's reset shows up within a few writes; none of them may kill the process.
    std::string piece(16 * 1024, 'x');
    int writes = 0;
    for (; writes < 1000; ++writes) {
      w.Write(piece);
      co_await w.Flush();
      // Adds no bytes; it only asks whether the connection still takes output, after the flush has
      // had its chance to fail.
      if (!w.Write("")) break;
    }
    // If no write ever fails, the loop ends at 1000 and the final check catches it.
    failedAfter.set_value(writes);
  });
  // Held by pointer so that the client can be destroyed in mid-test while the server keeps
  // running.
  auto client = std::make_unique<RawClient>(server.port());
  client->Send(get());
  client->ReadUntil("first\r\n");
  client.reset();
  // Must come after the reset, so that the handler's loop starts writing only once the client is
  // gone.
  clientGone.set_value();
  auto result = failedAfter.get_future();
  ASSERT_TRUE(Ready(result));
  EXPECT_LT(result.get(), 1000);
}

}  // namespace
}  // namespace kest::test
