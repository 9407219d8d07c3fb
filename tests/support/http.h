// HTTP/1.1 on the wire for tests: answers parsed from the exact bytes received (with Beast's
// parser, so the tests trust one reader of the framing), requests written by hand, and a raw
// client that sends bytes and reads them back as they came.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kest::test {

// An HTTP/1.1 answer as read off the wire.
struct HttpAnswer {
  std::string statusLine;  // empty when no whole head came
  // "Name: value" as sent, sorted, Date left out (it changes).
  std::vector<std::string> headers;
  // Every field in the order it came, names as sent.
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;  // with the chunked coding removed
  // The pieces of a chunked body as they were framed (the last, empty chunk not among them).
  std::vector<std::string> chunks;
  bool chunked = false;
  // The body ended as its framing said: the last chunk, all of Content-Length, or (with neither)
  // the connection's end. False for a body cut short.
  bool complete = false;
  bool closed = false;     // the peer closed the connection (or reset it)
  std::size_t length = 0;  // the bytes this answer took from what was received, once complete

  int status() const;
  std::string header(std::string_view name) const;  // case-insensitive; empty when absent
  bool has(std::string_view name) const;
};

// Reads `raw` (what one connection received) as one answer. `closed`: nothing more will come.
// `bodiless`: the answer to a HEAD request, whose framing fields promise no body.
HttpAnswer ParseHttpAnswer(std::string_view raw, bool closed, bool bodiless = false);

// A request with "Connection: close", so the answer ends with the connection. `headers` are
// "Name: value" lines; a body gets Content-Type: application/json and its Content-Length.
std::string HttpRequestText(std::string_view method, std::string_view target,
                            std::string_view body = {},
                            const std::vector<std::string>& headers = {});

// Sends `request` to 127.0.0.1:`port` and reads until the peer closes, or `limit` passes.
HttpAnswer HttpExchange(int port, std::string_view request,
                        std::chrono::milliseconds limit = std::chrono::seconds(10));

// A raw TCP connection to 127.0.0.1 that sees the exact bytes on the wire.
class RawClient {
 public:
  explicit RawClient(int port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool Send(std::string_view bytes);
  // Waits until the bytes received and not yet read hold `marker`; reads nothing. False when the
  // connection ends or `limit` passes first.
  bool Received(std::string_view marker, std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Reads until the bytes received hold `marker`; returns them (the rest stays for later).
  std::string ReadUntil(std::string_view marker,
                        std::chrono::milliseconds limit = std::chrono::seconds(5));
  // The bytes of one whole response as its framing delimits it (no body when `bodiless`, as for
  // HEAD); what arrived, and a test failure, when the connection ends or `limit` passes first.
  std::string ReadResponse(bool bodiless = false,
                           std::chrono::milliseconds limit = std::chrono::seconds(5));
  // The same response, parsed.
  HttpAnswer ReadAnswer(bool bodiless = false,
                        std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Everything until the server closes the connection; `closed` tells whether it did in time.
  std::string ReadToClose(bool* closed = nullptr,
                          std::chrono::milliseconds limit = std::chrono::seconds(5));
  void Close();
  int fd() const { return fd_; }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);  // false on close or timeout
  std::string take(std::size_t n);
  int fd_ = -1;
  bool eof_ = false;
  std::string pending_;
};

}  // namespace kest::test
