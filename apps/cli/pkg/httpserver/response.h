// The response writer of one exchange on a connection: headers kept in a map until the status
// line goes out, the body buffered until a flush or the end of the handler.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "httpserver/httpserver.h"

namespace kest::httpserver {

class wireWriter final : public ResponseWriter {
 public:
  // `version` is the request's (10 or 11); `wantsKeepAlive` what the request asked for;
  // `closing` tells whether the server is shutting down, so the answer can announce the close.
  wireWriter(boost::asio::ip::tcp::socket& socket, bool head, int version, bool wantsKeepAlive,
             std::function<bool()> closing);

  void SetHeader(std::string_view name, std::string_view value) override;
  void DeleteHeader(std::string_view name) override;
  void WriteHeader(int status) override;
  bool Write(std::string_view bytes) override;
  void Flush() override;
  void Abort() override;

  // Ends the response: whatever is still buffered, then the end of the body. `mustClose` makes
  // the answer close the connection when its head has not gone out yet.
  void finish(bool mustClose);

  bool headSent() const { return headSent_; }
  bool broken() const { return broken_; }
  // After finish: whether the connection may carry another request.
  bool keepAlive() const { return !broken_ && !close_ && !aborted_; }

 private:
  bool bodyAllowed() const;
  // Sends the status line and headers, then `body` (already framed). `streaming`: the body
  // follows in pieces (chunked, or delimited by the close for an HTTP/1.0 client).
  void sendHead(bool streaming, bool mustClose);
  void sendPiece(std::string_view piece);
  bool send(std::string_view a, std::string_view b = {}, std::string_view c = {});

  boost::asio::ip::tcp::socket& socket_;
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
  std::string body_;
  size_t bodySize_ = 0;  // every body byte written, also those a HEAD answer leaves out
};

}  // namespace kest::httpserver
