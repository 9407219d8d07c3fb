// The two socket calls that Asio does not offer and whose form differs by system.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>

namespace kest::http {

using NativeSocket = boost::asio::ip::tcp::socket::native_handle_type;

// Sends from `pieces` as much as the socket takes now, without waiting for room: the bytes sent,
// 0 when none can go now (the caller then waits with Asio). Any other failure sets `ec`.
std::size_t SendNow(NativeSocket socket, const boost::asio::const_buffer* pieces, std::size_t count,
                    boost::system::error_code& ec);

// Ends every wait on the socket, from any thread, and leaves closing it to its owner.
void WakeSocket(NativeSocket socket);

}  // namespace kest::http
