// Reading and writing HTTP/1.1 messages over a socket and the buffer of what has come from it,
// as the server's sessions and the loopback client both do: a parser fed from the buffer, the
// socket read only when the buffer runs out, and writes that go out at once when the socket
// takes them, with only a rest that did not fit awaited.
#pragma once

// clang-format off
#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it
#include <boost/asio/awaitable.hpp>
// clang-format on

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <exception>

#include "http/socket.h"

namespace kest::http {

using boost::system::error_code;
using tcp = boost::asio::ip::tcp;

// Feeds `parser` from `buffer` until it is done or `enough()` says the caller's part has come: no
// error then; need_more when it wants bytes that have not come yet; else the parser's error.
// Storing a field may throw (no memory): that is bad_field, so nothing escapes into the loop.
// `taken` counts the bytes the parser took.
template <class Parser, class Enough>
error_code Parse(boost::beast::flat_buffer& buffer, Parser& parser, std::size_t& taken,
                 const Enough& enough) {
  using boost::beast::http::error;
  for (;;) {
    if (parser.is_done() || enough()) return {};
    if (buffer.size() == 0) return error::need_more;
    error_code ec;
    std::size_t used = 0;
    try {
      used = parser.put(buffer.data(), ec);
    } catch (const std::exception&) {
      return error::bad_field;
    }
    buffer.consume(used);
    taken += used;
    if (ec == error::need_buffer) return {};
    // Wanting more can still mean the caller's part has come (body bytes before a chunk's end).
    if (ec == error::need_more || (!ec && used == 0)) {
      return parser.is_done() || enough() ? error_code() : error::need_more;
    }
    if (ec) return ec;
  }
}

// Parse, reading from `socket` into `buffer` whenever it runs out, at most `readSize` bytes at a
// time: the socket's own error (eof when the peer closed) when it fails first. (Trying Parse alone
// before this coroutine, for a message that came whole, saved nothing measurable per proxied
// request: Asio recycles the frames of its coroutines.)
template <class Parser, class Enough>
boost::asio::awaitable<error_code> Read(tcp::socket& socket, boost::beast::flat_buffer& buffer,
                                        Parser& parser, std::size_t& taken, const Enough& enough,
                                        std::size_t readSize) {
  for (;;) {
    auto parsed = Parse(buffer, parser, taken, enough);
    if (parsed != boost::beast::http::error::need_more) co_return parsed;
    error_code ec;
    std::size_t n = co_await socket.async_read_some(
        buffer.prepare(readSize), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return ec;
    buffer.commit(n);
  }
}

// Sends from `buffers` (a sequence of const buffers) as much as the socket takes now, without
// waiting for room: the bytes sent, 0 when it has none. Any other failure sets `ec`. Most answers
// and requests fit the socket's buffer, and written this way they cost the loop no wait, no
// completion to queue and no extra poll of the reactor.
template <class Buffers>
std::size_t WriteNow(tcp::socket& socket, const Buffers& buffers, error_code& ec) {
  constexpr std::size_t kMaxPieces = 64;  // the rest goes by WriteRest
  boost::asio::const_buffer pieces[kMaxPieces];
  std::size_t count = 0;
  for (auto it = boost::asio::buffer_sequence_begin(buffers);
       it != boost::asio::buffer_sequence_end(buffers) && count < kMaxPieces; ++it) {
    boost::asio::const_buffer piece(*it);
    if (piece.size() == 0) continue;
    pieces[count++] = piece;
  }
  if (count == 0) return 0;
  return SendNow(socket.native_handle(), pieces, count, ec);
}

// Writes what WriteNow left of `buffers` after its first `sent` bytes, waiting for room.
template <class Buffers>
boost::asio::awaitable<error_code> WriteRest(tcp::socket& socket, const Buffers& buffers,
                                             std::size_t sent) {
  boost::beast::buffers_suffix<Buffers> rest(buffers);
  rest.consume(sent);
  error_code ec;
  co_await boost::asio::async_write(socket, rest,
                                    boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  co_return ec;
}

}  // namespace kest::http
