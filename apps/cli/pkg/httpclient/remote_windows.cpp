// The Windows build's remote side, until it has a client of its own: there is no libcurl for
// Windows, so every request that the direct path cannot take fails with a plain reason. Plain
// HTTP to loopback (the gateway's local models, scan) works as on Linux.
#include "httpclient/redirect.h"
#include "httpclient/remote.h"

namespace kest::httpclient {

namespace {

constexpr const char* kNotYet =
    "HTTPS, proxies and remote hosts are not available in this Windows build yet";

}  // namespace

// Nothing to open: commands start as they do where libcurl is installed.
Status Load() { return Ok{}; }

boost::asio::awaitable<Result<std::unique_ptr<AsyncResponse>>> SendRemote(boost::asio::io_context&,
                                                                          const Request&, int,
                                                                          CancelSignal*) {
  co_return Error{kNotYet};
}

// Resolving a Location takes the remote side's URL parser.
Result<Request> followRedirect(const Request&, const Request&, const Redirect&, int,
                               std::chrono::milliseconds) {
  return Error{"redirects are not followed in this Windows build yet"};
}

}  // namespace kest::httpclient
