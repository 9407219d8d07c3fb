// The response writer: status line and headers as this server writes them, the body whole or in
// chunks.
#include "httpserver/response.h"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>

#include "httpserver/session.h"
#include "httpserver/wire.h"
#include "text/text.h"

namespace kest::httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

bool containsToken(std::string_view list, std::string_view token) {
  // Connection: a comma-separated list of case-insensitive tokens.
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t end = list.find(',', pos);
    if (end == std::string_view::npos) end = list.size();
    if (text::EqualFold(text::TrimBlanks(list.substr(pos, end - pos)), token)) return true;
    pos = end + 1;
  }
  return false;
}

// The Date header changes once a second, so each loop thread writes it once a second. Per thread
// rather than shared, so the loops never wait for each other; it holds nothing of a request.
std::string_view currentDate() {
  thread_local std::time_t second = -1;
  thread_local std::string text;
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  if (t != second) {
    text = httpDate(now);
    second = t;
  }
  return text;
}

}  // namespace

template <class Stream>
WireWriter<Stream>::WireWriter(Stream& socket, AnswerBuffers& buffers, bool head, int version,
                               bool wantsKeepAlive, std::function<bool()> closing)
    : socket_(socket),
      buffers_(buffers),
      body_(buffers.body),
      head_(head),
      version_(version),
      wantsKeepAlive_(wantsKeepAlive),
      closing_(std::move(closing)) {
  buffers_.count = 0;
  body_.clear();
}

template <class Stream>
AnswerBuffers::Header* WireWriter<Stream>::find(std::string_view name) {
  for (std::size_t i = 0; i < buffers_.count; ++i) {
    if (buffers_.headers[i].name == name) return &buffers_.headers[i];
  }
  return nullptr;
}

template <class Stream>
AnswerBuffers::Header* WireWriter<Stream>::findFolded(std::string_view name) {
  // Names that differ only in case have one canonical form; the names of the table are in it.
  for (std::size_t i = 0; i < buffers_.count; ++i) {
    if (text::EqualFold(buffers_.headers[i].name, name)) return &buffers_.headers[i];
  }
  return nullptr;
}

template <class Stream>
AnswerBuffers::Header& WireWriter<Stream>::added() {
  if (buffers_.count == buffers_.headers.size()) buffers_.headers.emplace_back();
  return buffers_.headers[buffers_.count++];
}

template <class Stream>
void WireWriter<Stream>::ordered(AnswerBuffers::Header& header) {
  // Big-endian, so that integers compare as the bytes do.
  header.order = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    header.order <<= 8;
    if (i < header.name.size()) header.order |= static_cast<unsigned char>(header.name[i]);
  }
}

template <class Stream>
void WireWriter<Stream>::put(std::string_view name, std::string_view value) {
  AnswerBuffers::Header* header = find(name);
  if (!header) {
    header = &added();
    header->name.assign(name);
    header->token = true;
    ordered(*header);
  }
  header->value.assign(value);
}

template <class Stream>
void WireWriter<Stream>::erase(AnswerBuffers::Header* header) {
  if (!header) return;
  std::swap(*header, buffers_.headers[buffers_.count - 1]);
  --buffers_.count;
}

template <class Stream>
void WireWriter<Stream>::SetHeader(std::string_view name, std::string_view value) {
  if (status_ != 0) return;  // the head is fixed once the status is written
  AnswerBuffers::Header* header = findFolded(name);
  if (!header) {
    header = &added();
    // An entry keeps its name from the connection's earlier answers, which mostly set the same
    // headers in the same order: when that name is the new one's canonical form, it stays.
    if (!(header->token && text::EqualFold(header->name, name))) {
      header->token = canonicalHeaderNameTo(header->name, name);
      ordered(*header);
    }
  }
  sanitizeHeaderValueTo(header->value, value);
}

template <class Stream>
void WireWriter<Stream>::DeleteHeader(std::string_view name) {
  if (status_ != 0) return;
  erase(findFolded(name));
}

template <class Stream>
void WireWriter<Stream>::WriteHeader(int status) {
  if (status_ != 0) return;
  status_ = (status >= 100 && status <= 999) ? status : 500;
}

template <class Stream>
bool WireWriter<Stream>::bodyAllowed() const {
  return !(status_ < 200 || status_ == 204 || status_ == 304);
}

template <class Stream>
bool WireWriter<Stream>::Write(std::string_view bytes) {
  if (broken_ || aborted_ || ended_) return false;
  if (status_ == 0) WriteHeader(200);
  if (!bodyAllowed()) return true;
  bodySize_ += bytes.size();
  if (!head_) body_.append(bytes);
  return true;
}

template <class Stream>
Task<> WireWriter<Stream>::Flush() {
  return send(Step::Flush);
}

template <class Stream>
void WireWriter<Stream>::Cut() {
  auto& cuts = buffers_.cuts;
  if (!body_.empty() && (cuts.empty() || cuts.back() != body_.size())) cuts.push_back(body_.size());
}

template <class Stream>
Task<> WireWriter<Stream>::End() {
  return send(Step::End);
}

template <class Stream>
Task<> WireWriter<Stream>::Abort() {
  return send(Step::Abort, true);
}

template <class Stream>
Task<> WireWriter<Stream>::finish(bool mustClose) {
  return send(Step::Finish, mustClose);
}

template <class Stream>
Task<> WireWriter<Stream>::send(Step step, bool mustClose) {
  if (broken_ || aborted_ || ended_) co_return;
  if (status_ == 0) WriteHeader(200);
  // A body of known length is whole only at the finish; every other step streams.
  std::string_view head =
      headSent_ ? std::string_view() : composeHead(step != Step::Finish, mustClose);
  composeBody(head, step == Step::End || step == Step::Finish);
  if (!buffers_.out.empty()) {
    boost::system::error_code ec;
    std::size_t sent = writeNow(socket_, buffers_.out, ec);
    if (!ec && sent < asio::buffer_size(buffers_.out)) {
      ec = co_await writeRest(socket_, buffers_.out, sent);
    }
    if (ec) broken_ = true;
  }
  body_.clear();
  buffers_.cuts.clear();
  if (step == Step::End) ended_ = true;
  if (step == Step::Abort) aborted_ = true;
}

template <class Stream>
std::string_view WireWriter<Stream>::composeHead(bool streaming, bool mustClose) {
  headSent_ = true;
  frame(streaming, mustClose);
  return writeHead();
}

template <class Stream>
void WireWriter<Stream>::frame(bool streaming, bool mustClose) {
  // The framing of the body is this writer's business, never the handler's.
  erase(find("Transfer-Encoding"));
  auto* connection = find("Connection");
  close_ = mustClose || !wantsKeepAlive_ || closing_() ||
           (connection && containsToken(connection->value, "close"));
  if (!bodyAllowed()) {
    erase(find("Content-Length"));
  } else if (streaming) {
    erase(find("Content-Length"));
    if (head_) {
      // No body follows a HEAD answer, so nothing needs delimiting.
      if (version_ >= 11) put("Transfer-Encoding", "chunked");
    } else if (version_ >= 11) {
      put("Transfer-Encoding", "chunked");
      chunked_ = true;
    } else {
      close_ = true;  // an HTTP/1.0 client knows no chunks: the close ends the body
    }
  } else if (!(head_ && bodySize_ == 0 && find("Content-Length"))) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, bodySize_).ptr;
    put("Content-Length", std::string_view(digits, end - digits));
  }
  if (close_) {
    put("Connection", "close");
  } else if (version_ < 11) {
    put("Connection", "keep-alive");
  }
}

template <class Stream>
std::string_view WireWriter<Stream>::writeHead() {
  // Beast writes neither the Date header nor an empty reason phrase for an unregistered status,
  // and would put its own spelling on known header names: the head is written here.
  if (!find("Date")) put("Date", currentDate());
  // Sorted by pointer, which moves no strings; most names differ within their first 8 bytes,
  // which then decide without a call to compare.
  auto& sorted = buffers_.sorted;
  sorted.clear();
  for (std::size_t i = 0; i < buffers_.count; ++i) sorted.push_back(&buffers_.headers[i]);
  std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
    return a->order != b->order ? a->order < b->order : a->name < b->name;
  });
  // Sized first and then filled, rather than appended to piece by piece.
  char digits[4];
  std::string_view code(digits,
                        std::to_chars(digits, digits + sizeof digits, status_).ptr - digits);
  std::string_view reason = statusText(status_);
  std::size_t size = 9 + code.size() + 1 + reason.size() + 2 + 2;
  for (const auto* header : sorted) {
    // A name that could break the head apart is not sent.
    if (header->token) size += header->name.size() + 2 + header->value.size() + 2;
  }
  std::string& head = buffers_.head;
  head.resize(size);
  char* out = head.data();
  auto copy = [&out](std::string_view piece) {
    std::memcpy(out, piece.data(), piece.size());
    out += piece.size();
  };
  copy("HTTP/1.1 ");
  copy(code);
  copy(" ");
  copy(reason);
  copy("\r\n");
  for (const auto* header : sorted) {
    if (!header->token) continue;
    copy(header->name);
    copy(": ");
    copy(header->value);
    copy("\r\n");
  }
  copy("\r\n");
  return head;
}

template <class Stream>
void WireWriter<Stream>::composeBody(std::string_view head, bool last) {
  // Several chunks may go out in one write, a number that Beast's chunk types cannot express, so
  // the chunk framing (size in hex, CRLF, bytes, CRLF) is written here.
  static constexpr std::string_view kCRLF = "\r\n";
  static constexpr std::string_view kLastChunk = "0\r\n\r\n";
  auto& out = buffers_.out;
  auto& cuts = buffers_.cuts;
  out.clear();
  if (!head.empty()) out.push_back(asio::buffer(head));
  // Nothing is buffered for a HEAD answer or a status without a body.
  if (!body_.empty() && chunked_) {
    cuts.push_back(body_.size());
    auto& sizes = buffers_.sizes;
    sizes.clear();
    sizes.reserve(cuts.size() * 18);  // no reallocation while `out` points into it
    std::size_t start = 0;
    for (std::size_t end : cuts) {
      if (end == start) continue;
      char hex[16];
      auto* stop = std::to_chars(hex, hex + sizeof hex, end - start, 16).ptr;
      std::size_t at = sizes.size();
      sizes.append(hex, stop);
      sizes += kCRLF;
      out.push_back(asio::buffer(sizes.data() + at, sizes.size() - at));
      out.push_back(asio::buffer(body_.data() + start, end - start));
      out.push_back(asio::buffer(kCRLF.data(), kCRLF.size()));
      start = end;
    }
  } else if (!body_.empty()) {
    out.push_back(asio::buffer(body_));
  }
  if (chunked_ && last) out.push_back(asio::buffer(kLastChunk.data(), kLastChunk.size()));
}

template class WireWriter<asio::ip::tcp::socket>;
template class WireWriter<MemoryStream>;

}  // namespace kest::httpserver
