// One write of what a socket takes at once, without waiting for room. Most answers and requests
// fit the socket's buffer, and written this way they cost the event loop no wait, no completion
// to queue and no extra poll of the reactor; only a rest that did not fit needs an async write.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <cstddef>

namespace kest::http {

// Sends from `buffers` (a sequence of const buffers) as much as the socket of `fd` takes now:
// the bytes sent, 0 when it has no room. Any other failure sets `ec`.
template <class Buffers>
std::size_t SendNow(int fd, const Buffers& buffers, boost::system::error_code& ec) {
  constexpr std::size_t kMaxPieces = 64;  // the rest goes by the async write
  iovec pieces[kMaxPieces];
  std::size_t count = 0;
  for (auto it = boost::asio::buffer_sequence_begin(buffers);
       it != boost::asio::buffer_sequence_end(buffers) && count < kMaxPieces; ++it) {
    boost::asio::const_buffer piece(*it);
    if (piece.size() == 0) continue;
    pieces[count].iov_base = const_cast<void*>(piece.data());
    pieces[count].iov_len = piece.size();
    ++count;
  }
  if (count == 0) return 0;
  msghdr message{};
  message.msg_iov = pieces;
  message.msg_iovlen = count;
  for (;;) {
    ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec.assign(errno, boost::system::system_category());
    }
    return 0;
  }
}

}  // namespace kest::http
