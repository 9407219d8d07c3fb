// Throughput of the gateway's body rewrite: ParseBody and Write of chat requests.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <string>

#include "json/json.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

#if defined(__GLIBC__)
// The allocator set as `kest serve` sets it: a body's buffers stay in the heap rather than being
// mapped and unmapped for every request, which would make page faults the figure.
const bool kHeapAsServed = [] {
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  return true;
}();
#endif

// A chat request as IDE assistants send it: long message contents with code, prose in several
// scripts, escapes, and a few numeric settings; grown by adding turns until it reaches `size`.
std::string ChatRequest(std::size_t size) {
  // The pieces are already escaped for JSON: in these ordinary literals `\\n` puts a backslash and
  // an n into the body. They are spliced between quotes as they stand, so a new piece must be
  // valid string content too or ParseBody would fail.
  static const char* const kPieces[] = {
      "Here is the function:\\n```cpp\\nint main(int argc, char** argv) {\\n  return "
      "argc > 1 ? std::atoi(argv[1]) : 0;\\n}\\n```\\n",
      "Почему этот код падает на пустом входе? Объясни подробно, с примерами. ",
      "Use \\\"quotes\\\" and a backslash \\\\ path C:\\\\work\\\\kest; tabs\\there. ",
      "Unicode escapes as Python writes them: \\u041f\\u0440\\u0438\\u0432\\u0435\\u0442 "
      "\\ud83e\\udd85 caf\\u00e9. ",
      "日本語のテキストも混ざっています。🦅 <div class=\\\"x\\\">&nbsp;</div> ",
      "The quick brown fox jumps over the lazy dog; 0123456789 times, every day. ",
  };
  std::string body = R"({"model":"kest/coder","temperature":0.7,"top_p":0.95,)"
                     R"("max_tokens":4096,"stream":true,"kest":{"trace":false},"messages":[)"
                     R"({"role":"system","content":"You are a helpful coding assistant."})";
  std::size_t turn = 0;
  // The size is checked only between turns, so the body ends somewhat longer than `size`. The
  // rates below therefore use body.size(), not the argument.
  while (body.size() < size) {
    body += R"(,{"role":")";
    body += turn % 2 ? "assistant" : "user";
    body += R"(","content":")";
    // Spreads content lengths over 200 to 1999 bytes without randomness, so each run measures the
    // same body: turn 0 wants 200, turn 1 wants 200 + 719 = 919, turn 2 wants 1638.
    std::size_t want = 200 + (turn * 7919) % 1800;
    std::size_t start = body.size();
    // Whole pieces are appended, so no escape or UTF-8 sequence is cut; starting at `turn` varies
    // which piece comes first.
    for (std::size_t i = turn; body.size() - start < want; ++i) {
      body += kPieces[i % (sizeof kPieces / sizeof kPieces[0])];
    }
    body += R"(","tokens":)" + std::to_string(turn * 37 + 11) + R"(,"score":-1.25e-3})";
    ++turn;
  }
  // In this raw string `\n` stays a two-character JSON escape.
  body += R"(],"logit_bias":{"1234":-100,"50256":2.5},"stop":["\n\n","</s>"]})";
  return body;
}

// The body that bench/assistant_body.py generates: a coding agent's request late in a session,
// with tool schemas, tool calls whose arguments are JSON in a string, tool results holding code,
// and raw UTF-8, as SDKs write it.
const std::string& AssistantBody() {
  static const std::string body = [] {
    std::ifstream in(KEST_ASSISTANT_BODY, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  return body;
}

// The gateway's rewrite (ParseForRelay), or the same through the whole tree (ParseBody).
using Parse = kest::Result<kest::json::Value> (*)(std::string_view);

void ParseAndWrite(benchmark::State& state, const std::string& body,
                   Parse parse = kest::json::ParseForRelay) {
  for (auto _ : state) {
    kest::Result<kest::json::Value> parsed = parse(body);
    if (!parsed.ok()) {
      state.SkipWithError(parsed.error().message.c_str());
      return;
    }
    std::string out = kest::json::Write(*parsed);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(body.size()));
}

void BM_ParseAndWrite(benchmark::State& state) {
  ParseAndWrite(state, ChatRequest(static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_ParseAndWrite)->Arg(1 << 10)->Arg(300 << 10)->Arg(3 << 20);

void BM_ParseAndWriteAssistant(benchmark::State& state) {
  if (AssistantBody().empty()) {
    state.SkipWithError("no body at " KEST_ASSISTANT_BODY);
    return;
  }
  ParseAndWrite(state, AssistantBody());
}
BENCHMARK(BM_ParseAndWriteAssistant);

void BM_TreeAndWriteAssistant(benchmark::State& state) {
  ParseAndWrite(state, AssistantBody(), kest::json::ParseBody);
}
BENCHMARK(BM_TreeAndWriteAssistant);

void BM_ParseOnly(benchmark::State& state) {
  const std::string body = ChatRequest(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    kest::Result<kest::json::Value> parsed = kest::json::ParseBody(body);
    benchmark::DoNotOptimize(parsed.ok());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_ParseOnly)->Arg(300 << 10);

void BM_ParseOnlyAssistant(benchmark::State& state) {
  for (auto _ : state) {
    kest::Result<kest::json::Value> parsed = kest::json::ParseBody(AssistantBody());
    benchmark::DoNotOptimize(parsed.ok());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(AssistantBody().size()));
}
BENCHMARK(BM_ParseOnlyAssistant);

void BM_WriteOnly(benchmark::State& state) {
  const std::string body = ChatRequest(static_cast<std::size_t>(state.range(0)));
  // Parsed once outside the loop, so only Write is timed.
  const kest::json::Value parsed = *kest::json::ParseBody(body);
  for (auto _ : state) {
    std::string out = kest::json::Write(parsed);
    benchmark::DoNotOptimize(out.data());
  }
  // Counts the bytes of the input body rather than of `out`, which keeps the rate comparable with
  // the parsing benchmarks.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_WriteOnly)->Arg(300 << 10);

void BM_WriteOnlyAssistant(benchmark::State& state) {
  const kest::json::Value parsed = *kest::json::ParseBody(AssistantBody());
  for (auto _ : state) {
    std::string out = kest::json::Write(parsed);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(AssistantBody().size()));
}
BENCHMARK(BM_WriteOnlyAssistant);

}  // namespace
