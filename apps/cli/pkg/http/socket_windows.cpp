// Socket calls on Windows, where Asio runs every socket through an I/O completion port.
#include <windows.h>
#include <winsock2.h>

#include "http/socket.h"

namespace kest::http {

// An overlapped socket is not in non-blocking mode, so a send here could block the loop: every
// write goes by Asio's own awaited write instead.
std::size_t SendNow(NativeSocket, const boost::asio::const_buffer*, std::size_t,
                    boost::system::error_code&) {
  return 0;
}

// A shutdown does not end an overlapped accept or receive on Windows; cancelling the socket's
// I/O, from whichever thread, does.
void WakeSocket(NativeSocket socket) {
  const auto handle = static_cast<SOCKET>(socket);
  ::shutdown(handle, SD_BOTH);
  CancelIoEx(reinterpret_cast<HANDLE>(handle), nullptr);
}

}  // namespace kest::http
