// The client's reach beyond the direct path: HTTPS, proxies, names to resolve, hosts other than
// loopback, and the redirects the direct path meets. On Linux that is libcurl.
#pragma once

// clang-format off
#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it
#include <boost/asio/awaitable.hpp>
// clang-format on

#include <boost/asio/io_context.hpp>
#include <memory>

#include "base/result.h"
#include "httpclient/httpclient.h"

namespace kest::httpclient {

// Sends `request` on `loop` (which exactly one thread runs), following at most `maxRedirects`
// redirects itself, and returns once the head of the final response has arrived; `cancel` as
// for SendAsync.
boost::asio::awaitable<Result<std::unique_ptr<AsyncResponse>>> SendRemote(
    boost::asio::io_context& loop, const Request& request, int maxRedirects, CancelSignal* cancel);

}  // namespace kest::httpclient
