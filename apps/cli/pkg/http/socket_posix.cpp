// Socket calls on POSIX.
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

#include "http/socket.h"

namespace kest::http {

std::size_t SendNow(NativeSocket socket, const boost::asio::const_buffer* pieces, std::size_t count,
                    boost::system::error_code& ec) {
  constexpr std::size_t kMaxPieces = 64;  // the rest goes by an awaited write
  iovec vectors[kMaxPieces];
  count = std::min(count, kMaxPieces);
  for (std::size_t i = 0; i < count; ++i) {
    vectors[i].iov_base = const_cast<void*>(pieces[i].data());
    vectors[i].iov_len = pieces[i].size();
  }
  msghdr message{};
  message.msg_iov = vectors;
  message.msg_iovlen = count;
  for (;;) {
    ssize_t n = ::sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec.assign(errno, boost::system::system_category());
    }
    return 0;
  }
}

// A shutdown, unlike a close, wakes the reads and accepts waiting on the socket at once.
void WakeSocket(NativeSocket socket) { ::shutdown(socket, SHUT_RDWR); }

}  // namespace kest::http
