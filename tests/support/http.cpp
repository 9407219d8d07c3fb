// The tests' one reader of HTTP/1.1 answers, on Beast's parser, and their raw client.
#include "support/http.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <limits>

#include "support/process.h"

namespace kest::test {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

// Wraps Beast's own string type without copying, so the result is valid only as long as the
// parser's buffer behind it.
std::string_view view(boost::beast::string_view s) { return {s.data(), s.size()}; }

// Sizes are compared first because strncasecmp gets a single length and neither view need end in a
// null byte.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// Reads the number after the first space: "HTTP/1.1 503 Service Unavailable" gives 503, since atoi
// stops at the next space. An empty status line gives 0, which no real answer has.
int HttpAnswer::status() const {
  auto sp = statusLine.find(' ');
  return sp == std::string::npos ? 0 : std::atoi(statusLine.c_str() + sp + 1);
}

// The first field of that name wins when it is repeated. An absent field and one with an empty
// value look alike here; has() tells them apart.
std::string HttpAnswer::header(std::string_view name) const {
  for (const auto& [key, value] : fields) {
    if (equalFold(key, name)) return value;
  }
  return {};
}

bool HttpAnswer::has(std::string_view name) const {
  return std::any_of(fields.begin(), fields.end(),
                     [&](const auto& field) { return equalFold(field.first, name); });
}

HttpAnswer ParseHttpAnswer(std::string_view raw, bool closed, bool bodiless) {
  HttpAnswer a;
  a.closed = closed;
  http::response_parser<http::string_body> parser;
  // Lets one put() go on from the head into the body instead of stopping after the head.
  parser.eager(true);
  // Has to be set before the head is parsed: the parser then counts the message as done at the end
  // of the head, even if Content-Length names a size.
  parser.skip(bodiless);
  parser.header_limit(1 << 20);
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  // Chunks are collected here, with their boundaries, instead of in the message's body.
  auto onChunkHeader = [&](std::uint64_t size, boost::beast::string_view,
                           boost::system::error_code&) {
    // The closing chunk has size 0 and gets no entry: chunks of 5, 3 and 0 bytes leave two
    // strings.
    if (size > 0) a.chunks.emplace_back();
  };
  // One chunk may arrive here in several parts. They all go to the entry that onChunkHeader
  // opened, so the boundaries stay those of the framing. The returned size tells the parser that
  // everything was consumed.
  auto onChunkBody = [&](std::uint64_t, boost::beast::string_view data,
                         boost::system::error_code&) {
    a.chunks.back().append(view(data));
    a.body.append(view(data));
    return data.size();
  };
  // The parser keeps references to these callbacks, so they must be named objects that live as
  // long as it parses.
  parser.on_chunk_header(onChunkHeader);
  parser.on_chunk_body(onChunkBody);

  boost::system::error_code ec;
  std::size_t used = 0;
  // put() may consume less than it was given, so each round resumes at `used`. A round without
  // progress has to end the loop, or it would spin on the same bytes.
  while (!parser.is_done() && used < raw.size()) {
    std::size_t n = parser.put(boost::asio::buffer(raw.data() + used, raw.size() - used), ec);
    used += n;
    if (ec || n == 0) break;
  }
  // A body with neither a length nor chunks ends only with the connection, and put_eof() is what
  // completes it. Running short of bytes (need_more) does not rule that out, but a real syntax
  // error does. A body cut short of its Content-Length stays incomplete even so.
  if (!parser.is_done() && closed && (!ec || ec == http::error::need_more)) {
    ec = {};
    parser.put_eof(ec);
  }
  if (!parser.is_header_done()) return a;

  const auto& message = parser.get();
  // Rebuilt from the parsed parts: version 11 becomes "1" and "1", thus "HTTP/1.1".
  a.statusLine = "HTTP/" + std::to_string(message.version() / 10) + "." +
                 std::to_string(message.version() % 10) + " " +
                 std::to_string(message.result_int()) + " " + std::string(view(message.reason()));
  for (const auto& field : message) {
    a.fields.emplace_back(view(field.name_string()), view(field.value()));
    if (!equalFold(view(field.name_string()), "Date")) {
      a.headers.push_back(a.fields.back().first + ": " + a.fields.back().second);
    }
  }
  std::sort(a.headers.begin(), a.headers.end());
  a.chunked = parser.chunked();
  // The chunk callbacks have already filled a.body for a chunked answer, and the message's own
  // body is empty then.
  if (!a.chunked) a.body = message.body();
  a.complete = parser.is_done();
  // May be less than raw.size(); the bytes after it belong to the next answer on the connection.
  if (a.complete) a.length = used;
  return a;
}

std::string HttpRequestText(std::string_view method, std::string_view target, std::string_view body,
                            const std::vector<std::string>& headers) {
  std::string out = std::string(method) + " " + std::string(target) +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& h : headers) out += h + "\r\n";
  // A POST without a body still states Content-Length: 0, while a GET without one gets neither
  // field.
  if (!body.empty() || method == "POST") {
    out +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return out + "\r\n" + std::string(body);
}

HttpAnswer HttpExchange(int port, std::string_view request, std::chrono::milliseconds limit) {
  RawClient client(port);
  // A failed connection or send gives a default answer, whose status() is 0, so callers can poll
  // without handling errors.
  if (!client.connected() || !client.Send(request)) return {};
  bool closed = false;
  std::string raw = client.ReadToClose(&closed, limit);
  return ParseHttpAnswer(raw, closed);
}

RawClient::RawClient(int port) : fd_(ConnectLoopback(port)) {}

RawClient::~RawClient() { Close(); }

// Resetting fd_ makes a second call harmless, such as the destructor's after an explicit Close().
// Bytes already in pending_ stay readable.
void RawClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RawClient::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    if (fd_ < 0) return false;
    // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed peer into an error instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Appends the result of one successful recv to pending_, then lets the caller look again. It takes
// a deadline, not a duration, so that repeated calls and interrupted polls share one time limit.
bool RawClient::fill(Clock::time_point deadline) {
  if (eof_ || fd_ < 0) return false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof_ = true;  // closed or reset: nothing more comes either way
      return false;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
}

std::string RawClient::take(std::size_t n) {
  std::string out = pending_.substr(0, n);
  pending_.erase(0, n);
  return out;
}

bool RawClient::Received(std::string_view marker, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  // Searches everything pending after each read, so a marker split over two reads is found. It
  // looks before reading, so bytes already here count even after the connection ended.
  while (pending_.find(marker) == std::string::npos) {
    if (!fill(deadline)) return false;
  }
  return true;
}

std::string RawClient::ReadUntil(std::string_view marker, std::chrono::milliseconds limit) {
  if (!Received(marker, limit)) {
    ADD_FAILURE() << "no " << testing::PrintToString(std::string(marker)) << " in "
                  << testing::PrintToString(pending_);
    return take(pending_.size());
  }
  // With "abc\n\ndef" pending and "\n\n" as marker, this takes 3 + 2 = 5 bytes and leaves "def".
  return take(pending_.find(marker) + marker.size());
}

std::string RawClient::ReadResponse(bool bodiless, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    // Parses from the first pending byte every round, so no parser state has to survive between
    // reads.
    HttpAnswer a = ParseHttpAnswer(pending_, eof_, bodiless);
    if (a.complete) return take(a.length);
    if (!fill(deadline)) {
      // The failed fill() may have just seen the connection end, which is what completes a body
      // without length or chunks.
      a = ParseHttpAnswer(pending_, eof_, bodiless);
      if (a.complete) return take(a.length);
      ADD_FAILURE() << "no whole response in " << testing::PrintToString(pending_);
      return take(pending_.size());
    }
  }
}

HttpAnswer RawClient::ReadAnswer(bool bodiless, std::chrono::milliseconds limit) {
  std::string raw = ReadResponse(bodiless, limit);
  // Leftover bytes mean that this response did not run to the connection's end, so it is not
  // parsed as closed.
  return ParseHttpAnswer(raw, eof_ && pending_.empty(), bodiless);
}

std::string RawClient::ReadToClose(bool* closed, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (fill(deadline)) {
  }
  if (closed) *closed = eof_;
  return take(pending_.size());
}

}  // namespace kest::test
