// The Windows build's test driver, run under Wine by the tests on Linux: the client and the
// gateway of kest.exe, built from the same libraries, with what a test needs to reach them.
//
//   driver.exe fetch CASE...     each CASE one request, its fields separated by tabs: method, URL,
//                                piece size, time limit and connect limit (ms), the piece after
//                                which the client hangs up (-1: never), a pause after the first
//                                piece (ms), the body, then "Name: value" headers. Prints for
//                                each the length of its transcript, a line break and the
//                                transcript (support/transcript.h).
//   driver.exe gateway PORT CLOUD CLOSED [LLAMA...]
//                                the gateway as kest.exe serve runs it, its cloud step going to
//                                the API base CLOUD, the llama.cpp servers LLAMA (or CLOSED), the
//                                other local servers CLOSED; OPENROUTER_API_KEY as for kest.
// clang-format off
#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it
#include <boost/asio/co_spawn.hpp>
// clang-format on
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/system.h"
#include "server/gateway.h"
#include "support/servers.h"
#include "support/transcript.h"

namespace {

namespace asio = boost::asio;
using namespace kest;

struct Case {
  httpclient::Request request;
  std::string body;
  std::size_t piece = 16384;
  test::ReadPlan plan;
};

std::vector<std::string> fields(std::string_view line) {
  std::vector<std::string> out;
  for (;;) {
    std::size_t tab = line.find('\t');
    out.emplace_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return out;
    line.remove_prefix(tab + 1);
  }
}

Case parse(std::string_view line) {
  std::vector<std::string> f = fields(line);
  f.resize(std::max<std::size_t>(f.size(), 8));
  Case c;
  c.request.method = f[0];
  c.request.url = f[1];
  c.piece = std::strtoul(f[2].c_str(), nullptr, 10);
  c.request.timeout = std::chrono::milliseconds(std::atoi(f[3].c_str()));
  c.request.connectTimeout = std::chrono::milliseconds(std::atoi(f[4].c_str()));
  c.plan.hangUpAfter = std::atoi(f[5].c_str());
  c.plan.pause = std::chrono::milliseconds(std::atoi(f[6].c_str()));
  c.body = f[7];
  for (std::size_t i = 8; i < f.size(); i++) {
    std::size_t colon = f[i].find(": ");
    c.request.headers.emplace_back(f[i].substr(0, colon),
                                   colon == std::string::npos ? "" : f[i].substr(colon + 2));
  }
  return c;
}

int fetch(int argc, char** argv) {
  asio::io_context loop;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        for (int i = 2; i < argc; i++) {
          Case c = parse(argv[i]);
          c.request.body = c.body;
          std::string got = co_await test::Transcript(c.request, c.piece, c.plan);
          WriteAll(StdStream::Out, std::to_string(got.size()) + "\n" + got);
        }
      },
      [](std::exception_ptr e) {
        if (e) std::abort();
      });
  loop.run();
  return 0;
}

int gateway(int argc, char** argv) {
  if (argc < 5) return 2;
  server::ServeOptions options;
  options.Port = std::atoi(argv[2]);
  server::CloudEndpoint cloud = server::DefaultCloud();
  cloud.base = argv[3];
  std::vector<std::string> llama(argv + 5, argv + argc);
  if (llama.empty()) llama.emplace_back(argv[4]);
  options.Servers = test::ServersAt(std::move(llama), argv[4]);
  auto outcome = server::runWith(options, cloud);
  return outcome.failure == server::Failure::None ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  PrepareConsole();
  std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "fetch") return fetch(argc, argv);
  if (mode == "gateway") return gateway(argc, argv);
  WriteAll(StdStream::Err,
           "usage: driver.exe fetch CASE... | gateway PORT CLOUD CLOSED [LLAMA...]\n");
  return 2;
}
