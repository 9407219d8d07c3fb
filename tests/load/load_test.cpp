// The gateway under load and faults, through the real binary on loopback: many concurrent
// streamed completions with clients going away at random moments, upstreams that reset or never
// answer, clients that dribble their request head, and SIGTERM in the middle of it all.
// KEST_LOAD_SECONDS sets how long the main load runs (default 4; the full run uses 60).
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/fake_server.h"
#include "support/http.h"
#include "support/process.h"

namespace kest::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kAnnouncementEnd = "   API Key:  quay-house-pin\n\n";
constexpr int kClients = 200;
// Sanitizers keep freed memory in quarantine and shadow it; resident memory says nothing there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kMemorySlackKB = 1L << 30;
#else
// What stays after a burst on purpose: each loop's spare transfer handles and cached upstream
// connections, with their buffers, ready for the next burst.
constexpr long kMemorySlackKB = 8192;
#endif

std::chrono::seconds loadDuration() {
  const char* s = std::getenv("KEST_LOAD_SECONDS");
  return std::chrono::seconds(s ? std::max(1, std::atoi(s)) : 4);
}

std::string chunk(std::string_view bytes) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  return size + std::string(bytes) + "\r\n";
}

std::string chatRequest() {
  std::string body =
      R"({"model":"kest/coder","stream":true,"messages":[{"role":"user","content":"hi"}]})";
  return "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
         "application/json\r\n"
         "Connection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Sends the request and reads the whole answer until the gateway closes. When `abandonAfter`
// is set, hangs up after that long instead.
HttpAnswer exchange(int port, std::string_view request, std::chrono::milliseconds limit,
                    std::chrono::milliseconds abandonAfter = 0ms) {
  RawClient client(port);
  if (!client.Send(request)) return {};
  bool closed = false;
  std::string raw = client.ReadToClose(&closed, abandonAfter > 0ms ? abandonAfter : limit);
  return ParseHttpAnswer(raw, closed);
}

// The body of a chunked answer, or nullopt when the answer is not a complete 200 one.
std::optional<std::string> chunkedBody(const HttpAnswer& a) {
  if (a.statusLine != "HTTP/1.1 200 OK" || !a.chunked || !a.complete) return std::nullopt;
  return a.body;
}

// What the process holds, read from /proc.
struct Footprint {
  int fds = 0;
  int threads = 0;
  long rssKB = 0;
};

Footprint footprint(int pid) {
  Footprint f;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) f.fds += e->d_name[0] != '.';
    ::closedir(d);
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) f.threads = std::atoi(line.c_str() + 8);
    if (line.starts_with("VmRSS:")) f.rssKB = std::atol(line.c_str() + 6);
  }
  return f;
}

std::string describe(const Footprint& f) {
  return std::to_string(f.fds) + " fds, " + std::to_string(f.threads) + " threads, " +
         std::to_string(f.rssKB) + " kB";
}

// A fake llama.cpp whose chat answers are `events` streamed with `pause` between them. It counts
// the streams that are running, finished, or were cut because the gateway hung up.
class StreamingLlama {
 public:
  StreamingLlama(int events, std::chrono::milliseconds pause)
      : server_([this, events, pause](const FakeRequest& r, FakeConnection& c) {
          if (r.target != "/v1/chat/completions") {
            c.Send(HttpResponse(404, "404 page not found\n", "text/plain; charset=utf-8"));
            return;
          }
          ++running;
          bool ok = c.Send(
              "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
              "Transfer-Encoding: chunked\r\n\r\n");
          for (int i = 0; ok && i < events; ++i) {
            std::this_thread::sleep_for(pause);
            ok = c.Send(chunk(event(i)));
          }
          ok = ok && c.Send("0\r\n\r\n");
          ++(ok ? finished : cut);
          --running;
        }) {
    for (int i = 0; i < events; ++i) expected += event(i);
  }

  static std::string event(int i) {
    return "data: {\"choices\":[{\"delta\":{\"content\":\"token " + std::to_string(i) +
           "\"}}]}\n\n";
  }

  std::string url() const { return server_.url(); }

  std::string expected;
  std::atomic<int> running{0}, finished{0}, cut{0};

 private:
  FakeServer server_;
};

// `kest serve` on a free port in front of `llamaURL`, once it accepts connections.
class Gateway {
 public:
  explicit Gateway(const std::string& llamaURL)
      : port_(FreePort()),
        process_({"serve", "--port", std::to_string(port_), "--llama-url", llamaURL}) {
    EXPECT_TRUE(process_.WaitForOutput(kAnnouncementEnd)) << process_.Out() << process_.Err();
    EXPECT_TRUE(WaitListening(port_)) << "the gateway never listened";
  }
  ~Gateway() { StopDraining(); }

  int port() const { return port_; }
  KestProcess& process() { return process_; }

  // Reads the gateway's console while the load runs: a ROUTE line per request would otherwise
  // fill the pipe and block the gateway's writes to standard output.
  void StartDraining() {
    drainer_ = std::thread([this] {
      while (!stopDraining_) {
        process_.Out();
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  void StopDraining() {
    stopDraining_ = true;
    if (drainer_.joinable()) drainer_.join();
  }

 private:
  int port_;
  KestProcess process_;
  std::atomic<bool> stopDraining_{false};
  std::thread drainer_;
};

// Waits until `done` holds, for at most `limit`.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 10s) {
  for (auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

TEST(Load, ConcurrentStreamsWithClientsGoingAway) {
  StreamingLlama llama(20, 15ms);
  Gateway gateway(llama.url());
  const std::string request = chatRequest();

  // The idle figures, after one request has warmed the pool and the allocator.
  // The gateway runs one loop thread per core and the main one waiting for a signal.
  const int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency())) + 1;
  ASSERT_EQ(chunkedBody(exchange(gateway.port(), request, 10s)), llama.expected);
  ASSERT_TRUE(eventually([&] { return footprint(gateway.process().pid()).threads == threads; }));
  Footprint idle = footprint(gateway.process().pid());
  // No thread of its own for a connection or a transfer, however many there are.
  std::atomic<int> mostThreads{0};

  std::atomic<int> completed{0}, corrupted{0}, abandoned{0};
  gateway.StartDraining();
  auto end = Clock::now() + loadDuration();
  std::vector<std::thread> clients;
  for (int id = 0; id < kClients; ++id) {
    clients.emplace_back([&, id] {
      std::mt19937 random(static_cast<unsigned>(id));
      while (Clock::now() < end) {
        if (random() % 3 == 0) {
          // Goes away at a random moment of the stream (~300 ms long), head not yet seen included.
          exchange(gateway.port(), request, 10s, std::chrono::milliseconds(1 + random() % 300));
          ++abandoned;
          continue;
        }
        auto body = chunkedBody(exchange(gateway.port(), request, 30s));
        ++(body == llama.expected ? completed : corrupted);
      }
    });
  }
  std::thread sampler([&] {
    while (Clock::now() < end) {
      mostThreads = std::max(mostThreads.load(), footprint(gateway.process().pid()).threads);
      std::this_thread::sleep_for(50ms);
    }
  });
  for (auto& c : clients) c.join();
  sampler.join();

  EXPECT_EQ(corrupted, 0);
  EXPECT_EQ(mostThreads, threads);
  EXPECT_GT(completed, kClients);
  EXPECT_GT(abandoned, 0);
  // Every upstream stream ended: none is left running for a client that went away.
  EXPECT_TRUE(eventually([&] { return llama.running == 0; })) << llama.running << " still running";
  EXPECT_GT(llama.cut, 0);
  // The gateway is back to its idle figures: client sockets are gone, and once it has been idle
  // for a few seconds the free memory of the burst went back. Idle upstream connections stay in
  // each loop's cache, which keeps at most 64.
  Footprint after;
  EXPECT_TRUE(eventually(
      [&] {
        after = footprint(gateway.process().pid());
        return after.threads <= idle.threads && after.fds <= idle.fds + 64 * (threads - 1) &&
               after.rssKB <= idle.rssKB + kMemorySlackKB;
      },
      20s))
      << "idle: " << describe(idle) << "; after: " << describe(after);
  std::printf("load: %d completed, %d abandoned, %d upstream streams cut; idle %s; after %s\n",
              completed.load(), abandoned.load(), llama.cut.load(), describe(idle).c_str(),
              describe(after).c_str());
}

TEST(Load, OthersServedThroughUpstreamResetsSilenceAndDribbledHeads) {
  StreamingLlama healthy(5, 5ms);
  // Resets every connection in the middle of the body.
  FakeServer resetting([](const FakeRequest& r, FakeConnection& c) {
    if (r.target != "/v1/chat/completions") {
      c.Send(HttpResponse(404, "", "text/plain"));
      return;
    }
    c.Send(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
    c.Send(chunk("data: partial\n\n"));
    // A moment for the piece to be read: a reset discards whatever the peer has not read yet.
    std::this_thread::sleep_for(30ms);
    c.Reset();
  });
  // Accepts and never answers; counts the connections that the gateway let go.
  std::atomic<int> silentHeld{0}, silentReleased{0};
  FakeServer silent([&](const FakeRequest& r, FakeConnection& c) {
    if (r.target != "/v1/chat/completions") {
      c.Send(HttpResponse(404, "", "text/plain"));
      return;
    }
    ++silentHeld;
    if (c.WaitPeerClosed(20s)) ++silentReleased;
  });

  Gateway good(healthy.url());
  Gateway reset(resetting.url());
  Gateway stuck(silent.url());
  for (Gateway* g : {&good, &reset, &stuck}) g->StartDraining();
  const std::string request = chatRequest();

  std::atomic<bool> stop{false};
  std::atomic<int> goodAnswers{0}, badAnswers{0};
  std::vector<std::thread> threads;
  // Normal traffic through every gateway while the faults go on.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      while (!stop) {
        ++(chunkedBody(exchange(good.port(), request, 10s)) == healthy.expected ? goodAnswers
                                                                                : badAnswers);
      }
    });
  }
  // Upstream resets: the client gets what came before the reset, then the connection closes
  // with no last chunk, so it knows the answer is cut.
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      while (!stop) {
        auto a = exchange(reset.port(), request, 10s);
        bool cut = a.statusLine == "HTTP/1.1 200 OK" && a.chunked && !a.complete && a.closed &&
                   a.chunks == std::vector<std::string>{"data: partial\n\n"};
        if (!cut) ++badAnswers;
      }
    });
  }
  // Clients of the silent upstream give up after a while.
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      while (!stop) exchange(stuck.port(), request, 10s, 150ms);
    });
  }
  // Request heads sent a byte at a time, to every gateway.
  for (Gateway* g : {&good, &reset, &stuck}) {
    threads.emplace_back([&, g] {
      int fd = ConnectLoopback(g->port());
      for (char ch : request) {
        if (stop) break;
        ::send(fd, &ch, 1, MSG_NOSIGNAL);
        std::this_thread::sleep_for(10ms);
      }
      ::close(fd);
    });
  }
  std::this_thread::sleep_for(loadDuration());
  stop = true;
  for (auto& t : threads) t.join();

  EXPECT_EQ(badAnswers, 0);
  EXPECT_GT(goodAnswers, 10);
  EXPECT_GT(silentHeld, 0);
  EXPECT_TRUE(eventually([&] { return silentReleased == silentHeld; }))
      << silentReleased << " of " << silentHeld << " silent upstream connections released";
}

TEST(Load, SigtermInTheMiddleOfStreams) {
  // Streams of ~6 s: they outlast the 3-second shutdown.
  StreamingLlama llama(60, 100ms);
  Gateway gateway(llama.url());
  const std::string request = chatRequest();
  gateway.StartDraining();
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] { exchange(gateway.port(), request, 15s); });
  }
  ASSERT_TRUE(eventually([&] { return llama.running >= kClients * 9 / 10; }))
      << llama.running << " streams running";
  gateway.StopDraining();
  gateway.process().Signal(SIGTERM);
  // The deadline's length is measured by the gateway's own end-to-end test, on an idle machine;
  // here the message and the code show that the stop waited for the streams and then gave up.
  auto run = gateway.process().Wait(30s);
  for (auto& c : clients) c.join();

  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err, "Ошибка запуска сервера: context deadline exceeded\n");
  EXPECT_NE(run.out.find("\n🛑 KestrelHub Local Gateway остановлен.\n"),
            std::string::npos);
}

}  // namespace
}  // namespace kest::test
