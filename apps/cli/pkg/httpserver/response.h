// The response writer of one exchange on a connection: headers kept until the status line goes
// out, the body buffered until a flush or the end of the handler, then written whole
// with a Content-Length, or in chunks once flushed.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "httpserver/httpserver.h"

namespace kest::httpserver {

// What a connection keeps from answer to answer: the strings keep their capacity, so that an
// answer costs no allocation once the connection has served a few.
struct AnswerBuffers {
  struct Header {
    std::string name;  // canonical
    std::string value;
    bool token = false;       // a name that is no token is never sent
    std::uint64_t order = 0;  // the name's first 8 bytes, for sorting the head
  };
  std::vector<Header> headers;  // the first `count` are this answer's, in no order
  std::size_t count = 0;
  std::vector<const Header*> sorted;  // the answer's headers in the order they go out
  std::string head;                   // the status line and headers as they go out
  std::string body;                   // body bytes not sent yet
  std::vector<std::size_t> cuts;      // where Cut ended pieces of `body`
  // What one write sends, and the chunk sizes it points into.
  std::vector<boost::asio::const_buffer> out;
  std::string sizes;
};

// Writes to the client's socket, or to a MemoryStream (session.h).
template <class Stream>
class WireWriter final : public ResponseWriter {
 public:
  // `version` is the request's (10 or 11); `wantsKeepAlive` what the request asked for;
  // `closing` tells whether the server is shutting down, so the answer can announce the close.
  WireWriter(Stream& socket, AnswerBuffers& buffers, bool head, int version, bool wantsKeepAlive,
             std::function<bool()> closing);

  void SetHeader(std::string_view name, std::string_view value) override;
  void DeleteHeader(std::string_view name) override;
  void WriteHeader(int status) override;
  int status() const override { return status_; }
  bool Write(std::string_view bytes) override;
  Task<> Flush() override;
  void Cut() override;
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
  // The public steps that send: what they add to the body's framing, and what they mark.
  enum class Step { Flush, End, Abort, Finish };
  // One write of the head (when it has not gone out yet) and the buffered body; a failure marks
  // the client as gone. One coroutine serves every step.
  Task<> send(Step step, bool mustClose = false);
  // The status line and headers. `streaming`: the body follows in pieces (chunked, or delimited
  // by the close for an HTTP/1.0 client).
  std::string_view composeHead(bool streaming, bool mustClose);
  // The headers that frame the body (Content-Length, Transfer-Encoding, Connection).
  void frame(bool streaming, bool mustClose);
  // The status line and the headers, sorted, into the connection's buffer for the head.
  std::string_view writeHead();
  // Points the write at `head` (may be empty) and the buffered body bytes, each piece a chunk
  // when chunked; `last` adds the end of a chunked body.
  void composeBody(std::string_view head, bool last);

  // The header of a canonical name, and of a name in any case; null when not set.
  AnswerBuffers::Header* find(std::string_view name);
  AnswerBuffers::Header* findFolded(std::string_view name);
  // A new entry of the table, its name and order still to be set.
  AnswerBuffers::Header& added();
  void ordered(AnswerBuffers::Header& header);
  // Sets a header of a canonical name; takes a header out of the table (none when null).
  void put(std::string_view name, std::string_view value);
  void erase(AnswerBuffers::Header* header);

  Stream& socket_;
  AnswerBuffers& buffers_;
  std::string& body_;
  bool head_;
  int version_;
  bool wantsKeepAlive_;
  std::function<bool()> closing_;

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
