// `kest connect` against a fake llama.cpp server: banner, check, and both branches, whole.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "config/config.h"
#include "detector/backend.h"
#include "support/process.h"

namespace kest::test {
namespace {

// Checks the full output of kest connect along its three ways out, with Backend playing the
// llama.cpp server. The banner comes first, then the upstream is checked: without a healthy answer
// the failure line follows and the exit code is 1. With one, the active model is named, and a
// missing token ends the run with an explanation and 0. With a token the tunnel text is printed
// and the process waits for a signal. Each expected text is these pieces joined in the order of
// printing.
std::string banner(const std::string& upstream, const std::string& model,
                   const std::string& gateway) {
  return "\n🔗 KestrelHub Reverse Tunnel Agent (Go)\n"
         "   Upstream: " +
         upstream + "\n   Model:    " + model + "\n   Gateway:  " + gateway +
         "\n\n"
         "⏳ Проверка доступности локальной модели...\n";
}

std::string failure(const std::string& upstream) {
  return "❌ Ошибка: не удалось подключиться к " + upstream +
         ". Убедитесь, что llama.cpp запущена.\n";
}

// The slots argument is either empty or a whole line with its newline, so leaving it out leaves no
// gap.
std::string active(const std::string& name, const std::string& slots) {
  return "🟢 Локальная модель активна: " + name + "\n" + slots;
}

// The first piece is made a std::string because two plain literals cannot be added. The domain and
// the example token come from the config constants, so the text follows them.
const std::string kNoToken =
    std::string("\n\u26A0\uFE0F  KESTRELHUB_API_KEY не указан.\n") +
    "Для публикации модели в облачном шлюзе " + config::kHubDomain + " укажите токен:\n" +
    "   \033[36mkest connect --token " + config::kHubExampleToken + "\033[0m\n\n" +
    "\u2139\uFE0F  В локальном автономном режиме используйте: \033[36mkest serve\033[0m\n\n";

// The last text before the wait, which makes it the mark that the process is ready for a signal.
std::string tunnel(const std::string& gateway) {
  return "\n🚀 Подключение туннеля к " + gateway +
         "...\n"
         "📡 WSS Туннель активен. Локальная модель доступна для запросов из вашего аккаунта.\n"
         "Нажмите Ctrl+C для отключения.\n\n";
}

const std::string kStopped = "\n🛑 Туннель отключен.\n";
// The name the server's answers lead to. It must agree with the fixtures in llamaRoutes.
const std::string kModel = "qwen2.5-coder-7b-instruct-q4_k_m.gguf";

// The answers of a healthy server with a model loaded. The slots fixture is what gives "1/2" in
// the expected slots line.
Routes llamaRoutes() {
  return {{"/health", Ok(Fixture("llama-health-ok.json"))},
          {"/v1/models", Ok(Fixture("llama-models.json"))},
          {"/props", Ok(Fixture("llama-props.json"))},
          {"/slots", Ok(Fixture("llama-slots-legacy.json"))}};
}

// A refused connection and a server that answers 503 while still loading must look the same to the
// user: one message on standard output and exit code 1.
TEST(Connect, FailsWhenNothingAnswers) {
  Backend loading(
      {{"/health", Route{.status = 503, .body = Fixture("llama-health-loading.json")}}});
  for (std::string upstream : {ClosedURL(), loading.url()}) {
    SCOPED_TRACE(upstream);
    auto run = RunKest({"connect", "--upstream", upstream});
    EXPECT_EQ(run.out, banner(upstream, "local/llama", config::kHubBaseURL) + failure(upstream));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.code, 1);
  }
}

// The --gateway flag wins over the environment, which wins over the built-in address. An empty
// variable and an empty --name both fall back to the default.
TEST(Connect, GatewayAndNameSettings) {
  // The failure path is enough to see the settings lines.
  const std::string up = ClosedURL();
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string model, gateway;
  };
  const std::vector<Case> cases = {
      {"defaults", {}, {}, "local/llama", config::kHubBaseURL},
      {"flag", {"--gateway", "wss://flag.example"}, {}, "local/llama", "wss://flag.example"},
      {"environment",
       {},
       {"KESTRELHUB_GATEWAY=wss://env.example"},
       "local/llama",
       "wss://env.example"},
      {"flag wins over environment",
       {"--gateway", "wss://flag.example"},
       {"KESTRELHUB_GATEWAY=wss://env.example"},
       "local/llama",
       "wss://flag.example"},
      {"empty environment counts as unset",
       {},
       {"KESTRELHUB_GATEWAY="},
       "local/llama",
       config::kHubBaseURL},
      {"name given", {"--name", "team/coder"}, {}, "team/coder", config::kHubBaseURL},
      {"empty name", {"--name", ""}, {}, "local/llama", config::kHubBaseURL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"connect", "--upstream", up};
    // The row's flags follow the common ones, so each row changes only the settings it names.
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto run = RunKest(args, c.env);
    EXPECT_EQ(run.out, banner(up, c.model, c.gateway) + failure(up));
    EXPECT_EQ(run.code, 1);
  }
}

// An empty KESTRELHUB_API_KEY counts as no token. The run then ends by itself with 0, since a
// reachable model without a token is not a failure.
TEST(Connect, WithoutTokenExplainsAndEnds) {
  Backend server(llamaRoutes());
  auto run =
      RunKest({"tunnel", "--upstream", server.url(), "--name", "mine"}, {"KESTRELHUB_API_KEY="});
  EXPECT_EQ(run.out, banner(server.url(), "mine", config::kHubBaseURL) +
                         active(kModel, "   Слоты: 1/2 свободных\n") + kNoToken);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.code, 0);

  // No slot list: no slots line; the name is the server's, not --name.
  Backend bare({{"/health", Ok("{}")}});
  // The trailing slash is printed back as given, yet the health check still reaches its route.
  // With no model list to read, the name falls back to "llama.cpp".
  auto plain = RunKest({"connect", "--upstream", bare.url() + "/"});
  EXPECT_EQ(plain.out, banner(bare.url() + "/", "local/llama", config::kHubBaseURL) +
                           active("llama.cpp", "") + kNoToken);
  EXPECT_EQ(plain.code, 0);
}

// Either source of the token is enough, and an empty variable does not cancel the flag.
TEST(Connect, WithTokenWaitsForTheFirstStopSignal) {
  Backend server(llamaRoutes());
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int signal;
  };
  const std::vector<Case> cases = {
      {"token flag, interrupt", {"--token", "t"}, {}, SIGINT},
      {"token from environment, termination", {}, {"KESTRELHUB_API_KEY=k"}, SIGTERM},
      {"flag with an empty environment", {"--token", "t"}, {"KESTRELHUB_API_KEY="}, SIGINT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"connect", "--upstream", server.url(), "--gateway",
                                     "wss://gw.example"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Started as a running process because the signal has to be sent before it ends.
    KestProcess p(args, c.env);
    const std::string waiting = banner(server.url(), "local/llama", "wss://gw.example") +
                                active(kModel, "   Слоты: 1/2 свободных\n") +
                                tunnel("wss://gw.example");
    // A fatal check, because a signal sent before the process waits would test something else.
    ASSERT_TRUE(p.WaitForOutput(waiting));
    p.Signal(c.signal);
    auto run = p.Wait();
    // One signal must be enough, and after SIGTERM as well as SIGINT the process says goodbye and
    // exits with 0 instead of being killed.
    EXPECT_EQ(run.out, waiting + kStopped);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.code, 0);
  }
}

}  // namespace
}  // namespace kest::test
