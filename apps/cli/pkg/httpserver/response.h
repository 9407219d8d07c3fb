// The response writer of one exchange on a connection: headers kept in a map until the status
// line goes out, the body buffered until a flush or the end of the handler, then written whole
// with a Content-Length, or in chunks (Beast's chunk coding) once flushed.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "httpserver/httpserver.h"

namespace kest::httpserver {

class WireWriter final : public ResponseWriter {
 public:
  // `version` is the request's (10 or 11); `wantsKeepAlive` what the request asked for;
  // `closing` tells whether the server is shutting down, so the answer can announce the close.
  // `body` is the connection's buffer for unsent body bytes, reused from exchange to exchange.
  WireWriter(boost::asio::ip::tcp::socket& socket, std::string& body, bool head, int version,
             bool wantsKeepAlive, std::function<bool()> closing);

  void SetHeader(std::string_view name, std::string_view value) override;
  void DeleteHeader(std::string_view name) override;
  void WriteHeader(int status) override;
  bool Write(std::string_view bytes) override;
  Task<> Flush() override;
  Task<> End() override;
  Task<> Abort() override;

  // Ends the response: whatever is still buffered, then the end of the body. `mustClose` makes
  // the answer close the connection when its head has not gone out yet.
  Task<> finish(bool mustClose);

  bool headSent() const { return headSent_; }
  bool broken() const { return broken_; }
  // After finish: whether the connection may carry another request.
  bool keepAlive() const { return !broken_ && !close_ && !aborted_; }

 private:
  bool bodyAllowed() const;
  // Sends the status line and headers with what is buffered. `streaming`: the body follows in
  // pieces (chunked, or delimited by the close for an HTTP/1.0 client); `last`: no piece follows.
  Task<> sendHead(bool streaming, bool mustClose, bool last = false);
  // Sends the buffered body bytes as one piece of the body; `last` adds the end of the body.
  Task<> sendPiece(bool last = false);
  // Writes `buffers`; a failure marks the client as gone.
  template <class Buffers>
  Task<> send(const Buffers& buffers);

  boost::asio::ip::tcp::socket& socket_;
  std::string& body_;
  bool head_;
  int version_;
  bool wantsKeepAlive_;
  std::function<bool()> closing_;

  std::map<std::string, std::string> headers_;  // canonical name -> value
  int status_ = 0;
  bool headSent_ = false;
  bool chunked_ = false;
  bool close_ = false;
  bool broken_ = false;
  bool aborted_ = false;
  bool ended_ = false;   // the body's end has gone out
  size_t bodySize_ = 0;  // every body byte written, also those a HEAD answer leaves out
};

}  // namespace kest::httpserver
