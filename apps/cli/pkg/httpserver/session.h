// The stream a connection's session runs over, given to it as a type: the client's TCP socket, as
// the server serves it, or a connection held in memory, which lets a fuzzer run thousands of
// sessions a second without a socket each. Internal to the server and its fuzz target.
#pragma once

// clang-format off
#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it
#include <boost/asio/awaitable.hpp>
// clang-format on

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "http/socket.h"
#include "http/stream.h"
#include "httpserver/httpserver.h"

namespace kest::httpserver {

// A client's connection held in memory: reads take what `input` still holds, at most `piece`
// bytes each as a client's segments would bring them, then find the end of the stream; writes
// append to `output`, all at once. Nothing ever waits: each operation completes at once,
// posted to the executor as Asio's own do, so a session over it runs to its end as fast as it can.
class MemoryStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  MemoryStream(executor_type executor, std::string_view input, std::string& output,
               std::size_t piece = std::numeric_limits<std::size_t>::max())
      : executor_(std::move(executor)), input_(input), output_(&output), piece_(piece) {}

  executor_type get_executor() const { return executor_; }
  kest::http::NativeSocket native_handle() const {
    return static_cast<kest::http::NativeSocket>(-1);  // none: never woken by the registry
  }
  // No operation is ever pending.
  void cancel() {}
  void cancel(boost::system::error_code&) {}
  void shutdown(boost::asio::ip::tcp::socket::shutdown_type what, boost::system::error_code&) {
    using tcp = boost::asio::ip::tcp;
    readShut_ |= what != tcp::socket::shutdown_send;
    writeShut_ |= what != tcp::socket::shutdown_receive;
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return complete(std::forward<Token>(token), take(buffers, true));
  }
  // Only a peek, which leaves the bytes to be read.
  template <class Buffers, class Token>
  auto async_receive(const Buffers& buffers, boost::asio::ip::tcp::socket::message_flags,
                     Token&& token) {
    return complete(std::forward<Token>(token), take(buffers, false));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    boost::system::error_code ec;
    std::size_t n = writeNow(buffers, ec);
    return complete(std::forward<Token>(token), {ec, n});
  }

  // Appends all that `buffers` hold; the bytes taken.
  template <class Buffers>
  std::size_t writeNow(const Buffers& buffers, boost::system::error_code& ec) {
    if (writeShut_) {
      ec = boost::asio::error::broken_pipe;
      return 0;
    }
    std::size_t taken = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b(*it);
      output_->append(static_cast<const char*>(b.data()), b.size());
      taken += b.size();
    }
    return taken;
  }

 private:
  struct Outcome {
    boost::system::error_code ec;
    std::size_t n = 0;
  };

  template <class Buffers>
  Outcome take(const Buffers& buffers, bool consume) {
    if (readShut_ || input_.empty()) return {boost::asio::error::eof, 0};
    std::size_t n = boost::asio::buffer_copy(
        buffers, boost::asio::buffer(input_.data(), std::min(input_.size(), piece_)));
    if (consume) input_.remove_prefix(n);
    return {{}, n};
  }

  template <class Token>
  auto complete(Token&& token, Outcome outcome) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [executor = executor_, outcome](auto handler) {
          boost::asio::post(executor, boost::beast::bind_front_handler(std::move(handler),
                                                                       outcome.ec, outcome.n));
        },
        token);
  }

  executor_type executor_;
  std::string_view input_;
  std::string* output_;
  std::size_t piece_;
  bool readShut_ = false;
  bool writeShut_ = false;
};

// An answer's writes: as much as the stream takes at once, then the rest awaited.
inline std::size_t writeNow(boost::asio::ip::tcp::socket& socket,
                            const std::vector<boost::asio::const_buffer>& buffers,
                            boost::system::error_code& ec) {
  return kest::http::WriteNow(socket, buffers, ec);
}
inline Task<boost::system::error_code> writeRest(
    boost::asio::ip::tcp::socket& socket, const std::vector<boost::asio::const_buffer>& buffers,
    std::size_t sent) {
  return kest::http::WriteRest(socket, buffers, sent);
}
inline std::size_t writeNow(MemoryStream& stream,
                            const std::vector<boost::asio::const_buffer>& buffers,
                            boost::system::error_code& ec) {
  return stream.writeNow(buffers, ec);
}
Task<boost::system::error_code> writeRest(MemoryStream& stream,
                                          const std::vector<boost::asio::const_buffer>& buffers,
                                          std::size_t sent);

// Serves one connection over `stream` as the server serves each client's, until it ends: its
// exchanges with `handler` within `limits`, then the gentle close. `handler` and `limits` must
// outlive it.
Task<> ServeConnection(MemoryStream stream, const Handler& handler, const Limits& limits);

}  // namespace kest::httpserver
