#include "httpserver/response.h"

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>

#include "httpserver/wire.h"

namespace kest::httpserver {

namespace asio = boost::asio;

namespace {

bool containsToken(std::string_view list, std::string_view token) {
  // Connection: a comma-separated list of case-insensitive tokens.
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t end = list.find(',', pos);
    if (end == std::string_view::npos) end = list.size();
    std::string item = sanitizeHeaderValue(list.substr(pos, end - pos));
    if (item.size() == token.size()) {
      bool same = true;
      for (size_t i = 0; i < item.size(); ++i) {
        if ((item[i] | 0x20) != (token[i] | 0x20)) same = false;
      }
      if (same) return true;
    }
    pos = end + 1;
  }
  return false;
}

}  // namespace

wireWriter::wireWriter(asio::ip::tcp::socket& socket, bool head, int version, bool wantsKeepAlive,
                       std::function<bool()> closing)
    : socket_(socket),
      head_(head),
      version_(version),
      wantsKeepAlive_(wantsKeepAlive),
      closing_(std::move(closing)) {}

void wireWriter::SetHeader(std::string_view name, std::string_view value) {
  if (status_ != 0) return;  // the head is fixed once the status is written
  headers_[canonicalHeaderName(name)] = sanitizeHeaderValue(value);
}

void wireWriter::DeleteHeader(std::string_view name) {
  if (status_ != 0) return;
  headers_.erase(canonicalHeaderName(name));
}

void wireWriter::WriteHeader(int status) {
  if (status_ != 0) return;
  status_ = (status >= 100 && status <= 999) ? status : 500;
}

bool wireWriter::bodyAllowed() const {
  return !(status_ < 200 || status_ == 204 || status_ == 304);
}

bool wireWriter::Write(std::string_view bytes) {
  if (broken_) return false;
  if (status_ == 0) WriteHeader(200);
  if (!bodyAllowed()) return true;
  bodySize_ += bytes.size();
  if (!head_) body_.append(bytes);
  return true;
}

void wireWriter::Flush() {
  if (broken_) return;
  if (status_ == 0) WriteHeader(200);
  if (!headSent_) {
    sendHead(true, false);
    return;
  }
  if (!body_.empty()) sendPiece(body_);
  body_.clear();
}

void wireWriter::Abort() {
  if (broken_ || aborted_) return;
  if (status_ == 0) WriteHeader(200);
  if (!headSent_) {
    sendHead(true, true);
  } else if (!body_.empty()) {
    sendPiece(body_);
  }
  body_.clear();
  aborted_ = true;
}

void wireWriter::finish(bool mustClose) {
  if (broken_ || aborted_) return;
  if (status_ == 0) WriteHeader(200);
  if (!headSent_) {
    sendHead(false, mustClose);
    return;
  }
  if (!body_.empty()) sendPiece(body_);
  body_.clear();
  if (chunked_) send("0\r\n\r\n");
}

void wireWriter::sendHead(bool streaming, bool mustClose) {
  headSent_ = true;
  std::map<std::string, std::string> headers = headers_;
  // The framing of the body is this writer's business, never the handler's.
  headers.erase("Transfer-Encoding");
  auto connection = headers.find("Connection");
  close_ = mustClose || !wantsKeepAlive_ || closing_() ||
           (connection != headers.end() && containsToken(connection->second, "close"));
  if (!bodyAllowed()) {
    headers.erase("Content-Length");
  } else if (streaming) {
    headers.erase("Content-Length");
    if (head_) {
      // No body follows a HEAD answer, so nothing needs delimiting.
      if (version_ >= 11) headers["Transfer-Encoding"] = "chunked";
    } else if (version_ >= 11) {
      headers["Transfer-Encoding"] = "chunked";
      chunked_ = true;
    } else {
      close_ = true;  // an HTTP/1.0 client knows no chunks: the close ends the body
    }
  } else if (!(head_ && bodySize_ == 0 && headers.count("Content-Length"))) {
    headers["Content-Length"] = std::to_string(bodySize_);
  }
  if (close_) {
    headers["Connection"] = "close";
  } else if (version_ < 11) {
    headers["Connection"] = "keep-alive";
  }
  if (!headers.count("Date")) headers["Date"] = httpDate(std::chrono::system_clock::now());

  std::string head = "HTTP/1.1 " + std::to_string(status_) + " ";
  head += statusText(status_);
  head += "\r\n";
  for (const auto& [name, value] : headers) {
    if (!isToken(name)) continue;  // a name that could break the head apart is not sent
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  head += "\r\n";

  if (!bodyAllowed() || head_ || body_.empty()) {
    send(head);
  } else if (chunked_) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", body_.size());
    head += size;
    send(head, body_, "\r\n");
  } else {
    send(head, body_);
  }
  body_.clear();
}

void wireWriter::sendPiece(std::string_view piece) {
  if (!chunked_) {
    send(piece);
    return;
  }
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
  send(size, piece, "\r\n");
}

bool wireWriter::send(std::string_view a, std::string_view b, std::string_view c) {
  if (broken_) return false;
  std::array<asio::const_buffer, 3> buffers{asio::buffer(a.data(), a.size()),
                                            asio::buffer(b.data(), b.size()),
                                            asio::buffer(c.data(), c.size())};
  boost::system::error_code ec;
  asio::write(socket_, buffers, ec);
  if (ec) broken_ = true;
  return !broken_;
}

}  // namespace kest::httpserver
