// Routing by model: the table made from a detection, the order of the servers tried, and
// requests that reach the server serving the model they name, in process against fake servers.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "recording_writer.h"
#include "server/cascade.h"
#include "server/gateway.h"
#include "support/fake_server.h"
#include "support/process.h"
#include "support/servers.h"
#include "support/wait.h"

namespace kest::test {
namespace {

using namespace std::chrono_literals;
using detector::DetectedLocalModel;
using detector::Models;

// The base decides which records belong to one server, and the status which of its models may
// stand for it, so tests of the table need to choose both.
DetectedLocalModel record(std::string provider, std::string name, std::string base,
                          std::string status = "online") {
  return {std::move(provider), std::move(name), std::move(base), std::move(status), {}, {}, {}};
}

// Each server of a list, as "provider base".
std::vector<std::string> named(const server::RoutingTable& t,
                               const std::vector<std::size_t>& servers) {
  std::vector<std::string> out;
  // The table's lists hold positions in t.servers and no servers themselves, so an index is only
  // good for the table it came from. Turning them into text makes the order of the servers part of
  // each comparison.
  for (std::size_t i : servers) {
    out.push_back(std::string(t.servers[i].provider) + " " + t.servers[i].base);
  }
  return out;
}

// With a single chat path each server gets a single upstream, which is why the tests look at
// upstreams.at(0).
server::TableSettings settings(std::vector<std::string> llamaURLs) {
  return {{"/v1/chat/completions"}, std::move(llamaURLs), "llama-key"};
}

// Only a strictly smaller load displaces the current choice. Loads 2, 1, 1 give index 1, because
// the third server merely equals the second, and equal loads everywhere give index 0.
TEST(Routing, LeastBusyGoesFirstTheFirstOfEquals) {
  struct Case {
    std::vector<int> loads;
    std::size_t want;
  };
  const Case cases[] = {
      {{0}, 0}, {{0, 0, 0}, 0}, {{2, 1, 1}, 1}, {{3, 5, 0}, 2}, {{1, 0, 0, 0}, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server::leastBusy(c.loads.size(), [&](std::size_t i) { return c.loads[i]; }), c.want);
  }
}

TEST(Routing, TableByModelAndByProvider) {
  const Models found = {
      record("ollama", "qwen", "http://o"),
      record("ollama", "llama3", "http://o", "offline"),
      record("llama.cpp", "tiny", "http://a"),
      record("lmstudio", "qwen", "http://l"),
      record("ollama", "phi", "http://o2", "offline"),
      record("ollama", "mistral", "http://o2"),
  };
  auto t = server::routingTable(settings({"http://a/", "http://b"}), found, nullptr);

  // The configured llama.cpp servers are the default path, found or not, quoted as given.
  EXPECT_EQ(named(t, t.llama),
            (std::vector<std::string>{"llama.cpp http://a", "llama.cpp http://b"}));
  EXPECT_EQ(t.llamaShown, "http://a/, http://b");

  EXPECT_EQ(named(t, t.byModel.at("qwen")),
            (std::vector<std::string>{"ollama http://o", "lmstudio http://l"}));
  EXPECT_EQ(named(t, t.byModel.at("tiny")), (std::vector<std::string>{"llama.cpp http://a"}));
  EXPECT_EQ(named(t, t.byProvider.at("local/ollama")),
            (std::vector<std::string>{"ollama http://o", "ollama http://o2"}));
  // count is used because at would throw for a provider that has no record.
  EXPECT_EQ(t.byProvider.count("local/vllm"), 0u);

  // "local/<provider>" names a server's first model online, else its first.
  auto first = [&](std::string_view base) {
    for (const auto& s : t.servers) {
      if (s.base == base) return s.firstModel;
    }
    // A marker no model is named, so a base missing from the table fails differently from a server
    // without a model, which gives "".
    return std::string("?");
  };
  EXPECT_EQ(first("http://o"), "qwen");
  EXPECT_EQ(first("http://o2"), "mistral");
  EXPECT_EQ(first("http://b"), "");

  // Only llama.cpp servers get llama-server's key.
  for (const auto& s : t.servers) {
    // Gathered over all headers of the server and then compared with the provider in both
    // directions: the key has to be there for llama.cpp and must not reach Ollama or LM Studio.
    bool keyed = false;
    for (const auto& [name, value] : s.upstreams.at(0).headers) {
      keyed |= name == "Authorization" && value == "Bearer llama-key";
    }
    EXPECT_EQ(keyed, s.provider == "llama.cpp") << s.base;
    EXPECT_EQ(s.upstreams.at(0).url, s.base + "/v1/chat/completions");
  }
}

TEST(Routing, DefaultLlamaAddressIsTheOneThatAnswered) {
  const std::string first = "http://127.0.0.1:8080", newer = "http://127.0.0.1:9931";
  struct Case {
    std::string name;
    Models found;
    std::vector<std::string> want;
  };
  // With no configured address the table falls back to two defaults. When both answered, their
  // fixed order decides and not the order of the records: the newer one is listed first there, yet
  // the other is taken. Only a llama.cpp record counts as an answer.
  const Case cases[] = {
      {"none answered: both", {}, {first, newer}},
      {"the newer one answered", {record("llama.cpp", "m", newer)}, {newer}},
      {"both answered: the first",
       {record("llama.cpp", "m", newer), record("llama.cpp", "m", first)},
       {first}},
      {"another kind on the port does not count", {record("vllm", "m", newer)}, {first, newer}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = server::routingTable(settings({}), c.found, nullptr);
    std::vector<std::string> bases;
    for (std::size_t i : t.llama) bases.push_back(t.servers[i].base);
    EXPECT_EQ(bases, c.want);
    // The text shown does not follow the detection: it names the first default even where the
    // newer address is the one in use.
    EXPECT_EQ(t.llamaShown, first);
  }
}

// A table is replaced while requests may still be running on servers of the old one. Keeping the
// same counter object means those requests still weigh in when the new table picks the least busy
// server.
TEST(Routing, LaterTablesShareTheCountersOfServersTheyKeep) {
  auto before =
      server::routingTable(settings({"http://a"}), {record("ollama", "q", "http://o")}, nullptr);
  auto after = server::routingTable(
      settings({"http://a"}), {record("ollama", "q", "http://o"), record("vllm", "v", "http://v")},
      &before);
  // ASSERT and not EXPECT, because the lines below index up to servers[2].
  ASSERT_EQ(after.servers.size(), 3u);
  // Compares the pointers and not the numbers behind them: two separate counters that both stand
  // at zero would not pass.
  EXPECT_EQ(after.servers[0].inFlight, before.servers[0].inFlight);
  EXPECT_EQ(after.servers[1].inFlight, before.servers[1].inFlight);
  // Only the new table holds this counter, since the server was not in the previous one.
  EXPECT_EQ(after.servers[2].inFlight.use_count(), 1);
}

TEST(Routing, InFlightCountIsTheSumOverEveryThread) {
  server::InFlightCount count;
  // More threads than the count has slots: those that share one still count exactly.
  std::vector<std::thread> threads;
  for (int i = 0; i < 100; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 1000; ++k) count.add(1);
      count.add(-999);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(count.get(), 100);
}

TEST(Routing, PlanTakesEachGroupLeastBusyFirstAndNamesTheModelSent) {
  const Models found = {
      record("ollama", "phi", "http://o", "offline"), record("ollama", "qwen", "http://o"),
      record("lmstudio", "qwen", "http://l"),         record("vllm", "big", "http://v"),
      record("llama.cpp", "tiny", "http://a"),
  };
  auto table = std::make_shared<server::RoutingTable>(
      server::routingTable(settings({"http://a/", "http://b"}), found, nullptr));
  auto load = [&](std::string_view base, int n) {
    for (auto& s : table->servers) {
      if (s.base == base) s.inFlight->add(n - s.inFlight->get());
    }
  };
  // Each step as "provider base model", the model empty where the body goes as it came.
  auto steps = [&](std::string_view name, std::string_view model) {
    std::vector<std::string> out;
    for (const server::Step& step : server::planFor(table, name, model).steps) {
      const auto& s = table->servers[step.server];
      out.push_back(std::string(s.provider) + " " + s.base + " " + std::string(step.model));
    }
    return out;
  };
  using Steps = std::vector<std::string>;

  // The default path: llama.cpp's servers as sent, then every other server told its first
  // model online.
  const Steps defaultPath = {"llama.cpp http://a ", "llama.cpp http://b ", "ollama http://o qwen",
                             "lmstudio http://l qwen", "vllm http://v big"};
  EXPECT_EQ(steps("kest/coder", ""), defaultPath);
  EXPECT_EQ(steps("nobody-has-it", ""), defaultPath);
  // A mapped name whose target no server has: its target sent on the llama.cpp path.
  EXPECT_EQ(steps("nobody-has-it", "nobody-has-it"),
            (Steps{"llama.cpp http://a nobody-has-it", "llama.cpp http://b nobody-has-it",
                   "ollama http://o qwen", "lmstudio http://l qwen", "vllm http://v big"}));
  EXPECT_EQ(steps("qwen", ""), (Steps{"ollama http://o ", "lmstudio http://l "}));
  EXPECT_EQ(steps("qwen", "qwen"), (Steps{"ollama http://o qwen", "lmstudio http://l qwen"}));
  EXPECT_EQ(steps("local/ollama", "local/ollama"), (Steps{"ollama http://o qwen"}));

  // Within each group the least busy goes first, the others keep their order.
  load("http://a", 2);
  load("http://b", 1);
  load("http://o", 3);
  EXPECT_EQ(steps("kest/coder", ""),
            (Steps{"llama.cpp http://b ", "llama.cpp http://a ", "lmstudio http://l qwen",
                   "ollama http://o qwen", "vllm http://v big"}));
  EXPECT_EQ(steps("qwen", ""), (Steps{"lmstudio http://l ", "ollama http://o "}));

  // The cascade error names the default path as configured, then the others it tried.
  EXPECT_EQ(server::shownServers(server::planFor(table, "kest/coder", "")),
            "http://a/, http://b, http://l, http://o, http://v");
  EXPECT_EQ(server::shownServers(server::planFor(table, "qwen", "")), "http://l, http://o");
}

// The prefix is matched with its slash and its case. "locals" and "Kest/Fast" are therefore
// ordinary model names worth a detection, while "local/x" is not, even though no such provider
// exists.
TEST(Routing, RediscoveryOnlyForNamesOfNoOwnKind) {
  for (std::string_view model : {"kest/coder", "kest/anything", "local/ollama", "local/x"}) {
    EXPECT_FALSE(server::worthRediscovery(model)) << model;
  }
  for (std::string_view model : {"qwen2.5-coder:7b", "Kest/Fast", "openai/gpt-4o", "locals"}) {
    EXPECT_TRUE(server::worthRediscovery(model)) << model;
  }
}

TEST(Routing, LoopsReadTheLatestTableWhileDetectionsReplaceIt) {
  // An Ollama whose model changes name on every listing: each detection makes a table unlike
  // the one before, and every loop must come to read one of them.
  std::atomic<int> listings{0};
  FakeServer ollama([&](const FakeRequest& r, FakeConnection& c) {
    const int n = r.target == "/api/tags" ? ++listings : listings.load();
    c.Send(HttpResponse(200, R"({"models":[{"name":"m)" + std::to_string(n) + R"("}]})",
                        "application/json"));
  });
  const std::string closed = ClosedURL();
  detector::Addresses where = ServersAt({closed}, closed);
  where[detector::Kind::Ollama] = {ollama.url()};
  auto startup =
      std::make_shared<const server::RoutingTable>(server::routingTable(settings({}), {}, nullptr));
  auto live = std::make_shared<server::LiveTable>(where, settings({}), startup, 1ms);

  constexpr int kLoops = 4;
  std::atomic<int> sawLater{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kLoops; ++i) {
    threads.emplace_back([&] {
      boost::asio::io_context loop;
      bool later = false;
      boost::asio::co_spawn(
          loop,
          [&]() -> boost::asio::awaitable<void> {
            const auto until = std::chrono::steady_clock::now() + 2s;
            while (!later && std::chrono::steady_clock::now() < until) {
              auto table = server::LiveTable::Current(live, loop.get_executor());
              later = !table->byProvider.empty();
              boost::asio::steady_timer pause(loop, 1ms);
              co_await pause.async_wait(boost::asio::use_awaitable);
            }
          },
          boost::asio::detached);
      loop.run();
      if (later) ++sawLater;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(sawLater.load(), kLoops);
  EXPECT_GE(listings.load(), 1);
}

// --- Requests through the cascade -------------------------------------------------------------

// A local server that answers every chat request with `body` and keeps what it got.
FakeHandler chatAnswer(int status, std::string body) {
  // Captures by value, since the handler is called long after chatAnswer has returned and its
  // parameters are gone.
  return [=](const FakeRequest&, FakeConnection& c) {
    c.Send(HttpResponse(status, body, "application/json"));
  };
}

// Counts chat requests only. A fake server may also be asked for its models by a detection, and
// those requests use another method.
int posts(const FakeServer& fake) {
  int n = 0;
  for (const auto& r : fake.requests()) n += r.method == "POST";
  return n;
}

struct Outcome {
  RecordingWriter w;
  std::string out;
};

server::ServeOptions optionsFor(std::vector<std::string> llamaURLs, std::string closed) {
  server::ServeOptions o;
  o.Servers = ServersAt(std::move(llamaURLs), closed);
  return o;
}

// Enters at the cascade itself, past the router and the CORS wrapper. The gateway is passed in and
// not built here, so what one request learns is there for the next.
Outcome send(const server::Gateway& g, std::string body) {
  Outcome res;
  auto r = MakeRequest("POST", "/v1/chat/completions", std::move(body));
  RunToEnd(server::serveCascade(g, g.cascades.front(), res.w, r));
  res.w.Finish();
  return res;
}

std::shared_ptr<const server::Gateway> gateway(const Models& startup, server::ServeOptions o,
                                               std::string& printed) {
  // The console callback keeps a reference to `printed`, so the string has to outlive the gateway.
  // The tests declare it first for that reason.
  o.Console = [&printed](std::string_view line) { printed += line; };
  return server::prepareGateway(startup, std::move(o), {});
}

TEST(RoutingChat, AModelGoesToTheServerThatServesIt) {
  FakeServer llama(chatAnswer(200, R"({"from":"llama"})"));
  FakeServer ollama(chatAnswer(200, R"({"from":"ollama"})"));
  FakeServer vllm(chatAnswer(200, R"({"from":"vllm"})"));
  const Models startup = {
      record("llama.cpp", "tiny", llama.url()),
      record("ollama", "llama3", ollama.url(), "offline"),
      record("ollama", "qwen", ollama.url()),
      record("vllm", "big", vllm.url()),
  };
  std::string printed;
  auto g = gateway(startup, optionsFor({llama.url()}, ClosedURL()), printed);

  struct Case {
    std::string body;
    std::string from, provider;
    std::string sentModel;  // what the chosen server got as "model"
  };
  // The body is passed on as it came, except for a provider entry, whose "model" is replaced. For
  // "local/ollama" that is "qwen": "llama3" comes first in the list but is offline.
  const Case cases[] = {
      {R"({"model":"qwen"})", "ollama", "ollama", R"({"model":"qwen"})"},
      {R"({"model":"big","stream":false})", "vllm", "vllm", R"({"model":"big","stream":false})"},
      {R"({"model":"tiny"})", "llama", "llama.cpp", R"({"model":"tiny"})"},
      // A provider entry: that server, with its first model online named.
      {R"({"model":"local/ollama"})", "ollama", "ollama", R"({"model":"qwen"})"},
      {R"({"model":"local/vllm"})", "vllm", "vllm", R"({"model":"big"})"},
      // The gateway's aliases and a missing model take the llama.cpp path.
      {R"({"model":"kest/fast"})", "llama", "llama.cpp", R"({"model":"kest/fast"})"},
      {R"({"messages":[]})", "llama", "llama.cpp", R"({"messages":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Emptied for each case, because the check below looks at the very start of the text.
    printed.clear();
    auto res = send(*g, c.body);
    EXPECT_EQ(res.w.status(), 200);
    EXPECT_EQ(res.w.body(), R"({"from":")" + c.from + R"("})");
    EXPECT_EQ(res.w.header("X-KestrelHub-Provider"), c.provider);
    EXPECT_EQ(res.w.header("X-KestrelHub-Tier"), "local-0-rub");
    // rfind from position 0 can match only at the start, which makes this a test for a prefix: the
    // rest of the line after the arrow is left open.
    EXPECT_EQ(printed.rfind("[ROUTE 0₽] local/" + c.provider + " -> ", 0), 0u) << printed;
    const FakeServer& chosen = c.from == "llama" ? llama : c.from == "ollama" ? ollama : vllm;
    EXPECT_EQ(chosen.requests().back().body, c.sentModel);
  }
  // Only llama.cpp got the requests meant for llama.cpp.
  EXPECT_EQ(posts(llama), 3);
}

TEST(RoutingChat, ServersOfOneModelInTurnThenTheFirstRefusal) {
  FakeServer busy(chatAnswer(503, R"({"error":"loading"})"));
  FakeServer other(chatAnswer(429, R"({"error":"slots"})"));
  FakeServer fine(chatAnswer(200, R"({"ok":true})"));
  const std::string closed = ClosedURL();
  std::string printed;
  {
    // The first server refuses with 503, the second cannot be reached, the third answers. The
    // refusal must be held back until the others were tried, since a status already sent to the
    // client could not be taken back.
    auto g = gateway({record("ollama", "m", busy.url()), record("vllm", "m", closed),
                      record("lmstudio", "m", fine.url())},
                     optionsFor({closed}, closed), printed);
    auto res = send(*g, R"({"model":"m"})");
    EXPECT_EQ(res.w.status(), 200);
    EXPECT_EQ(res.w.header("X-KestrelHub-Provider"), "lmstudio");
  }
  {
    // Now both refuse, with 503 and then 429. The client gets the first refusal whole, with its
    // status, its body and the name of its provider, and not the last one.
    auto g = gateway({record("ollama", "m", busy.url()), record("vllm", "m", other.url())},
                     optionsFor({closed}, closed), printed);
    auto res = send(*g, R"({"model":"m"})");
    EXPECT_EQ(res.w.status(), 503);
    EXPECT_EQ(res.w.body(), R"({"error":"loading"})");
    EXPECT_EQ(res.w.header("X-KestrelHub-Provider"), "ollama");
  }
  {
    // Nothing answers: the error names the servers that were tried.
    auto g = gateway({record("ollama", "m", closed + "/o"), record("vllm", "m", closed + "/v")},
                     optionsFor({closed}, closed), printed);
    auto res = send(*g, R"({"model":"m"})");
    EXPECT_EQ(res.w.status(), 502);
    // The paths /o and /v make two servers out of one closed address, so the message can show both
    // and their order. The llama.cpp server configured in the options is not in the list, because
    // the model named other servers.
    EXPECT_NE(
        res.w.body().find("Local model unreachable at " + closed + "/o, " + closed + "/v and"),
        std::string::npos)
        << res.w.body();
  }
}

TEST(RoutingChat, TheServerWithFewerRequestsInFlightGoesFirst) {
  // The first server holds its requests until the gate opens; the second answers at once.
  Gate hold;
  // The handler holds `hold` by reference, so the gate is declared before the server and destroyed
  // after it.
  FakeServer slow([&](const FakeRequest&, FakeConnection& c) {
    hold.Wait();
    c.Send(HttpResponse(200, "{}", "application/json"));
  });
  FakeServer quick(chatAnswer(200, "{}"));
  std::string printed;
  auto g = gateway({record("llama.cpp", "m", slow.url()), record("llama.cpp", "m", quick.url())},
                   optionsFor({slow.url(), quick.url()}, ClosedURL()), printed);

  // The loop is driven by hand because several requests have to overlap on it. Running the first
  // one to its end would never return while the gate is closed.
  boost::asio::io_context loop;
  RecordingWriter held;
  auto heldRequest = MakeRequest("POST", "/v1/chat/completions", R"({"model":"m"})");
  // Both servers are idle, so the tie sends this request to the first one, the slow one. The
  // writer and the request stay in use until the last run of the loop below.
  boost::asio::co_spawn(loop, server::serveCascade(*g, g->cascades.front(), held, heldRequest),
                        boost::asio::detached);
  // Once the first request waits at the slow server, the next ones go to the other, for a
  // named model and on the default path alike.
  while (slow.requests().empty()) loop.run_for(10ms);
  // The slow server has one request in flight and the quick one none, so loads 1 and 0 pick the
  // quick one. Its count is back at zero once it has answered, which is why the second round
  // chooses it again.
  for (std::string body : {R"({"model":"m"})", R"({"model":"kest/coder"})"}) {
    RecordingWriter w;
    auto r = MakeRequest("POST", "/v1/chat/completions", body);
    bool done = false;
    boost::asio::co_spawn(loop, server::serveCascade(*g, g->cascades.front(), w, r),
                          [&](std::exception_ptr) { done = true; });
    while (!done) loop.run_for(10ms);
    EXPECT_EQ(w.status(), 200);
  }
  EXPECT_EQ(posts(quick), 2);
  EXPECT_EQ(posts(slow), 1);
  // The gate has to open before the loop runs to its end, or the run would wait for an answer that
  // never comes.
  hold.Open();
  loop.run();
}

TEST(RoutingChat, AModelThatAppearsLaterIsFoundByOneDetection) {
  // An Ollama that lists nothing at start-up and "late" once asked again.
  FakeServer ollama([](const FakeRequest& r, FakeConnection& c) {
    if (r.target == "/api/tags") {
      c.Send(HttpResponse(200, R"({"models":[{"name":"late"}]})", "application/json"));
    } else if (r.target == "/api/ps") {
      c.Send(HttpResponse(200, R"({"models":[{"name":"late"}]})", "application/json"));
    } else {
      c.Send(HttpResponse(200, R"({"from":"ollama"})", "application/json"));
    }
  });
  FakeServer llama(chatAnswer(200, R"({"from":"llama"})"));
  const std::string closed = ClosedURL();
  auto o = optionsFor({llama.url()}, closed);
  o.Servers[detector::Kind::Ollama] = {ollama.url()};
  std::string printed;
  auto g = gateway({}, o, printed);

  auto tags = [&] {
    int n = 0;
    for (const auto& r : ollama.requests()) n += r.target == "/api/tags";
    return n;
  };
  EXPECT_EQ(send(*g, R"({"model":"late"})").w.body(), R"({"from":"ollama"})");
  EXPECT_EQ(tags(), 1);
  // Known now: no second detection. An unknown name within the interval asks nobody either.
  EXPECT_EQ(send(*g, R"({"model":"late"})").w.body(), R"({"from":"ollama"})");
  EXPECT_EQ(send(*g, R"({"model":"never"})").w.body(), R"({"from":"llama"})");
  EXPECT_EQ(tags(), 1);
  // The informational list keeps the start-up detection.
  EXPECT_TRUE(g->startup.empty());
}

// An Ollama with two models, one of them running, that answers every chat request.
FakeHandler ollamaAnswering(std::string body) {
  return [=](const FakeRequest& r, FakeConnection& c) {
    if (r.target == "/api/tags") {
      c.Send(HttpResponse(200, R"({"models":[{"name":"llama3"},{"name":"qwen"}]})",
                          "application/json"));
    } else if (r.target == "/api/ps") {
      c.Send(HttpResponse(200, R"({"models":[{"name":"qwen"}]})", "application/json"));
    } else {
      c.Send(HttpResponse(200, body, "application/json"));
    }
  };
}

// No llama.cpp server, and `ollama` the one Ollama to detect.
server::ServeOptions ollamaOnly(const FakeServer& ollama) {
  const std::string closed = ClosedURL();
  auto o = optionsFor({closed}, closed);
  o.Servers[detector::Kind::Ollama] = {ollama.url()};
  return o;
}

TEST(RoutingChat, WithoutLlamaCppTheDefaultPathTakesTheOtherServers) {
  FakeServer ollama(ollamaAnswering(R"({"from":"ollama"})"));
  auto o = ollamaOnly(ollama);
  std::string printed;
  // What a detection finds there: a name that no server has finds the same again.
  auto g = gateway(
      {record("ollama", "llama3", ollama.url(), "offline"), record("ollama", "qwen", ollama.url())},
      o, printed);
  struct Case {
    std::string body, sent, shown;
  };
  const Case cases[] = {
      {R"({"model":"kest/coder","stream":false})", R"({"model":"qwen","stream":false})",
       "kest/coder"},
      {R"({"messages":[]})", R"({"messages":[],"model":"qwen"})", "kest/coder"},
      {R"({"model":"never-heard-of"})", R"({"model":"qwen"})", "never-heard-of"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    printed.clear();
    auto res = send(*g, c.body);
    EXPECT_EQ(res.w.status(), 200);
    EXPECT_EQ(res.w.body(), R"({"from":"ollama"})");
    EXPECT_EQ(res.w.header("X-KestrelHub-Provider"), "ollama");
    // The client's own name in the header and the line, the server's model in the body.
    EXPECT_EQ(res.w.header("X-KestrelHub-Model"), c.shown);
    EXPECT_EQ(printed.rfind("[ROUTE 0₽] local/ollama -> " + c.shown + " (", 0), 0u) << printed;
    EXPECT_EQ(ollama.requests().back().body, c.sent);
  }
}

TEST(RoutingChat, MappedNamesGoWhereTheirTargetsWould) {
  FakeServer llama(chatAnswer(200, R"({"from":"llama"})"));
  FakeServer ollama(chatAnswer(200, R"({"from":"ollama"})"));
  FakeServer vllm(chatAnswer(200, R"({"from":"vllm"})"));
  FakeServer cloud(chatAnswer(200, R"({"from":"cloud"})"));
  auto o = optionsFor({llama.url()}, ClosedURL());
  o.CloudAPIKey = "sk-test";
  o.Models = {{"kest/fast", "small"},
              {"gpt-5", "local/ollama"},
              {"claude-sonnet-4-5", "cloud"},
              {"later", "not-served"},
              {"kest/fast", "big"}};  // the later of one name counts
  std::string printed;
  o.Console = [&printed](std::string_view line) { printed += line; };
  auto g = server::prepareGateway(
      {record("llama.cpp", "tiny", llama.url()), record("ollama", "qwen", ollama.url()),
       record("vllm", "small", vllm.url()), record("vllm", "big", vllm.url())},
      o, {cloud.url() + "/api", "ref"});
  struct Case {
    std::string model, from, provider, sent;
  };
  const Case cases[] = {
      {"kest/fast", "vllm", "vllm", R"({"model":"big"})"},
      {"gpt-5", "ollama", "ollama", R"({"model":"qwen"})"},
      // Straight to the cloud, under the name the client sent.
      {"claude-sonnet-4-5", "cloud", "openrouter", R"({"model":"claude-sonnet-4-5"})"},
      // A target no server has takes the default path, its name sent there.
      {"later", "llama", "llama.cpp", R"({"model":"not-served"})"},
      {"kest/coder", "llama", "llama.cpp", R"({"model":"kest/coder"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    auto res = send(*g, R"({"model":")" + c.model + R"("})");
    EXPECT_EQ(res.w.status(), 200);
    EXPECT_EQ(res.w.body(), R"({"from":")" + c.from + R"("})");
    EXPECT_EQ(res.w.header("X-KestrelHub-Provider"), c.provider);
    const FakeServer& chosen = c.from == "llama"    ? llama
                               : c.from == "ollama" ? ollama
                               : c.from == "vllm"   ? vllm
                                                    : cloud;
    EXPECT_EQ(chosen.requests().back().body, c.sent);
    if (c.provider != "openrouter") {
      EXPECT_EQ(res.w.header("X-KestrelHub-Model"), c.model);
    }
  }
  EXPECT_EQ(posts(cloud), 1);
  EXPECT_NE(printed.find("[FALLBACK ☁️] Routing claude-sonnet-4-5 to Cloud OpenRouter...\n"),
            std::string::npos);

  // When the mapped server refuses, the cloud gets the client's name as the cloud maps it.
  FakeServer down(chatAnswer(503, "{}"));
  auto g2 =
      server::prepareGateway({record("vllm", "big", down.url())}, o, {cloud.url() + "/api", "ref"});
  EXPECT_EQ(send(*g2, R"({"model":"kest/fast"})").w.body(), R"({"from":"cloud"})");
  EXPECT_EQ(down.requests().back().body, R"({"model":"big"})");
  EXPECT_EQ(cloud.requests().back().body, R"({"model":"meta-llama/llama-3.3-70b-instruct"})");
}

TEST(RoutingChat, AServerFoundAfterStartUpTakesARequestThatNothingAnswered) {
  // An Ollama that was not running at start-up: the gateway's table has no server but the
  // closed llama.cpp address.
  FakeServer ollama(ollamaAnswering(R"({"from":"ollama"})"));
  auto o = ollamaOnly(ollama);
  std::string printed;
  auto g = gateway({}, o, printed);
  auto res = send(*g, R"({"model":"kest/coder"})");
  EXPECT_EQ(res.w.status(), 200);
  EXPECT_EQ(res.w.header("X-KestrelHub-Provider"), "ollama");
  EXPECT_EQ(ollama.requests().back().body, R"({"model":"qwen"})");
}

TEST(RoutingChat, ASlowDetectionHoldsARequestHalfASecondAtMost) {
  // An Ollama that takes two seconds to list its models.
  FakeServer ollama([](const FakeRequest&, FakeConnection& c) {
    std::this_thread::sleep_for(2s);
    c.Send(HttpResponse(200, R"({"models":[{"name":"late"}]})", "application/json"));
  });
  FakeServer llama(chatAnswer(200, R"({"from":"llama"})"));
  auto o = optionsFor({llama.url()}, ClosedURL());
  o.Servers[detector::Kind::Ollama] = {ollama.url()};
  std::string printed;
  auto g = gateway({}, o, printed);

  boost::asio::io_context loop;
  RecordingWriter w;
  auto r = MakeRequest("POST", "/v1/chat/completions", R"({"model":"late"})");
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration answeredAfter{};
  boost::asio::co_spawn(
      loop, server::serveCascade(*g, g->cascades.front(), w, r),
      [&](std::exception_ptr) { answeredAfter = std::chrono::steady_clock::now() - start; });
  loop.run();  // also runs the detection to its end
  w.Finish();
  EXPECT_EQ(w.body(), R"({"from":"llama"})");
  EXPECT_GE(answeredAfter, 400ms);
  EXPECT_LT(answeredAfter, 1500ms);
}

}  // namespace
}  // namespace kest::test
