// GET /metrics after a known run of requests against fake upstreams, in process through the whole
// pipeline: the counts each kind of outcome must leave, and the scrape held to the rules of
// Prometheus' text format by a strict reader of its own (and by promtool where it is installed).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "recording_writer.h"
#include "server/gateway.h"
#include "support/fake_server.h"
#include "support/process.h"
#include "support/servers.h"
#include "support/wait.h"

namespace kest::test {
namespace {

// Sends a fixed series of requests through an in-process gateway and checks the text of GET
// /metrics for exact counts. The fake local server and cloud pick their answer by a word in the
// request body, so each request leads to one known outcome. readScrape() turns the text into
// samples and a list of broken rules; it goes on after a problem, and checks histograms in a
// second pass once all samples are in. The reader has a test with good and broken texts, since an
// empty problem list proves something only if faults are found. The main test scrapes before any
// request, while one is held open, and at the end.
constexpr std::string_view kKey = "metrics-key";

// --- A strict reader of the text format ------------------------------------------------------

struct Sample {
  std::string name;
  // Kept in the order of the text; whoever compares label sets has to sort them first.
  std::vector<std::pair<std::string, std::string>> labels;  // values unescaped
  double value = 0;
  // A missing label and one with an empty value both give an empty string.
  std::string label(std::string_view n) const {
    for (const auto& [k, v] : labels) {
      if (k == n) return v;
    }
    return {};
  }
};

struct Scrape {
  std::vector<Sample> samples;
  std::vector<std::string> problems;  // empty when the text keeps every rule
};

// A colon is allowed in metric names but not in label names, hence two patterns.
const std::regex kMetricName("[a-zA-Z_:][a-zA-Z0-9_:]*");
const std::regex kLabelName("[a-zA-Z_][a-zA-Z0-9_]*");

// The pattern runs before strtod because strtod alone is too lenient: it would take "0x10" as 16
// and read "1abc" as 1. The special words come first, as the pattern knows only decimal numbers
// such as "3", ".5" and "1e3". On failure `out` is left as it was.
bool parseValue(std::string_view text, double& out) {
  if (text == "+Inf" || text == "Inf") {
    out = INFINITY;
    return true;
  }
  if (text == "-Inf") {
    out = -INFINITY;
    return true;
  }
  if (text == "NaN") {
    out = NAN;
    return true;
  }
  static const std::regex number(R"([-+]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][-+]?[0-9]+)?)");
  if (!std::regex_match(text.begin(), text.end(), number)) return false;
  out = std::strtod(std::string(text).c_str(), nullptr);
  return true;
}

// The labels of a sample line from just after "{"; `at` ends just after "}". An error text, or
// empty.
std::string parseLabels(std::string_view line, std::size_t& at, Sample& s) {
  std::set<std::string> seen;
  // Each round takes one name="value" pair and leaves `at` on the next name or on the closing
  // brace. A comma right before the brace is accepted, since the loop then simply ends.
  while (at < line.size() && line[at] != '}') {
    std::size_t eq = line.find('=', at);
    if (eq == std::string_view::npos) return "label without '='";
    std::string name(line.substr(at, eq - at));
    // Names starting with two underscores fit the pattern but are reserved for Prometheus itself.
    if (!std::regex_match(name, kLabelName) || name.starts_with("__")) {
      return "bad label name '" + name + "'";
    }
    if (!seen.insert(name).second) return "label '" + name + "' twice";
    if (eq + 1 >= line.size() || line[eq + 1] != '"') return "label value not quoted";
    std::string value;
    std::size_t i = eq + 2;
    // Stops at the first quote that is not escaped. An escaped quote is consumed together with its
    // backslash inside the body, so the loop condition never sees it.
    for (; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] != '\\') {
        value += line[i];
        continue;
      }
      // Steps onto the escaped character and checks the end first, so a line that ends in a
      // backslash is not read past its end.
      if (++i == line.size()) return "escape at the end";
      if (line[i] == 'n') {
        value += '\n';
      } else if (line[i] == '\\' || line[i] == '"') {
        value += line[i];
      } else {
        return std::string("unknown escape \\") + line[i];
      }
    }
    if (i == line.size()) return "label value not closed";
    s.labels.emplace_back(std::move(name), std::move(value));
    at = i + 1;
    if (at < line.size() && line[at] == ',') ++at;
  }
  // Reached when the line runs out after a complete pair, or right after the opening brace.
  if (at == line.size()) return "labels not closed";
  ++at;
  return {};
}

// The family a sample belongs to, given the families whose TYPE was declared.
std::string familyOf(const std::string& name, const std::map<std::string, std::string>& types) {
  // With h declared a histogram, h_bucket, h_sum and h_count all belong to h. _bucket needs a
  // histogram; the other two accept a base of any declared type, which lets a summary's samples
  // through. If the base was not declared, the full name is the family, and readScrape() then asks
  // for a TYPE under that name.
  for (std::string_view suffix : {"_bucket", "_sum", "_count"}) {
    if (!name.ends_with(suffix)) continue;
    std::string base = name.substr(0, name.size() - suffix.size());
    auto it = types.find(base);
    if (it != types.end() && (it->second == "histogram" || suffix != "_bucket")) return base;
  }
  return name;
}

// Identity of a sample without its value. Labels are sorted, so a{y="2",x="1"} and a{x="1",y="2"}
// both become "a{x=1,y=2,}".
std::string key(const Sample& s, std::string_view skip = {}) {
  std::string k = s.name + "{";
  auto labels = s.labels;
  std::sort(labels.begin(), labels.end());
  for (const auto& [n, v] : labels) {
    if (n != skip) k += n + "=" + v + ",";
  }
  return k + "}";
}

// Runs after the whole text is read, because the buckets, sum and count of one label set stand on
// separate lines and can only be compared together.
void checkHistograms(Scrape& out, const std::map<std::string, std::string>& types) {
  for (const auto& [family, type] : types) {
    if (type != "histogram") continue;
    // Per label set without "le": the buckets in order, the sum and the count.
    std::map<std::string, std::vector<std::pair<double, double>>> buckets;
    std::map<std::string, double> counts;
    std::set<std::string> sums;
    for (const Sample& s : out.samples) {
      // With the family's name and no "le", the samples h_bucket{le="0.5"}, h_sum and h_count all
      // get the key "h{}" and so meet in one group.
      Sample bare = s;
      bare.name = family;
      std::erase_if(bare.labels, [](const auto& l) { return l.first == "le"; });
      const std::string set = key(bare);
      double le = 0;
      if (s.name == family + "_bucket") {
        // A bucket with no le at all ends up here too: label() gives an empty string, which is not
        // a number.
        if (!parseValue(s.label("le"), le)) {
          out.problems.push_back(family + ": bucket without a numeric le");
        }
        // Appended in the order of the text, which is the order the check below must judge;
        // sorting here would hide a fault.
        buckets[set].emplace_back(le, s.value);
      } else if (s.name == family + "_count") {
        counts[set] = s.value;
      } else if (s.name == family + "_sum") {
        sums.insert(set);
      } else if (s.name == family) {
        out.problems.push_back(family + ": a histogram sample without a suffix");
      }
    }
    for (const auto& [set, list] : buckets) {
      for (std::size_t i = 1; i < list.size(); ++i) {
        // Written as a negation so that equal bounds and NaN fail as well as falling ones.
        if (!(list[i].first > list[i - 1].first)) {
          out.problems.push_back(set + ": le not increasing");
        }
        // Each bucket counts all observations up to its bound, so a later one can never hold
        // fewer.
        if (list[i].second < list[i - 1].second) {
          out.problems.push_back(set + ": buckets not cumulative");
        }
      }
      if (list.empty() || !std::isinf(list.back().first)) {
        // The +Inf bucket holds every observation and so must equal _count. That comparison is
        // made only when the bucket exists, which keeps one fault from being reported twice.
        out.problems.push_back(set + ": no le=\"+Inf\" bucket last");
      } else if (!counts.contains(set) || counts[set] != list.back().second) {
        out.problems.push_back(set + ": _count differs from the +Inf bucket");
      }
      if (!sums.contains(set)) out.problems.push_back(set + ": no _sum");
    }
    // The loop above starts from the buckets and would never visit a label set that has only a
    // _count.
    for (const auto& [set, n] : counts) {
      if (!buckets.contains(set)) out.problems.push_back(set + ": _count without buckets");
    }
  }
}

// Goes through the text line by line, keeping what earlier lines have declared, since most rules
// concern order: TYPE before samples, one block per family, nothing twice. A line that cannot be
// taken apart is reported and dropped; one that merely breaks a rule is reported and its sample
// kept.
Scrape readScrape(std::string_view text) {
  Scrape out;
  std::map<std::string, std::string> types;
  // Families with a HELP, families with a sample so far, families whose block is over, and the
  // identities of samples seen.
  std::set<std::string> helps, sampled, ended, keys;
  std::string current;  // the family whose samples come now
  if (!text.empty() && !text.ends_with('\n')) out.problems.push_back("last line unterminated");
  std::size_t start = 0;
  for (int n = 1; start < text.size(); ++n) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // For an unterminated last line this lands one past the size, which still ends the loop.
    start = end + 1;
    auto problem = [&](const std::string& what) {
      out.problems.push_back("line " + std::to_string(n) + " (" + std::string(line) + "): " + what);
    };
    // Blank lines are allowed, but n still counts them, so reported line numbers match the text.
    if (line.empty()) continue;
    if (line.starts_with("#")) {
      static const std::regex meta(R"(# (HELP|TYPE) (\S+)(?: (.*))?)");
      std::cmatch m;
      if (!std::regex_match(line.begin(), line.end(), m, meta)) continue;  // a plain comment
      const std::string name = m[2];
      if (!std::regex_match(name, kMetricName)) problem("bad metric name");
      // For a histogram, `sampled` holds the family's name and not h_bucket, so this works for all
      // types.
      if (sampled.contains(name)) problem("HELP or TYPE after the family's samples");
      if (m[1] == "HELP") {
        if (!helps.insert(name).second) problem("second HELP");
        continue;
      }
      static const std::set<std::string> kTypes = {"counter", "gauge", "histogram", "summary",
                                                   "untyped"};
      if (!kTypes.contains(m[3])) problem("unknown type");
      // emplace keeps the first type, so the samples that follow are judged by that one.
      if (!types.emplace(name, m[3]).second) problem("second TYPE");
      continue;
    }
    Sample s;
    std::size_t at = 0;
    while (at < line.size() && line[at] != '{' && line[at] != ' ') ++at;
    s.name = line.substr(0, at);
    if (!std::regex_match(s.name, kMetricName)) problem("bad metric name");
    if (at < line.size() && line[at] == '{') {
      ++at;
      if (auto error = parseLabels(line, at, s); !error.empty()) {
        problem(error);
        // After a label error `at` marks no useful place, so the value cannot be looked for.
        continue;
      }
    }
    if (at >= line.size() || line[at] != ' ') {
      problem("no value");
      continue;
    }
    std::string_view rest = line.substr(at + 1);
    // Without a second space find() gives npos, and substr then takes all of the rest.
    std::string_view value = rest.substr(0, rest.find(' '));
    if (!parseValue(value, s.value)) problem("value not a number");
    // Whatever follows the value must be a timestamp: in "a_total 3 12" the value is "3" and the
    // timestamp "12".
    if (value.size() < rest.size()) {
      static const std::regex timestamp("-?[0-9]+");
      std::string_view ts = rest.substr(value.size() + 1);
      if (!std::regex_match(ts.begin(), ts.end(), timestamp)) problem("bad timestamp");
    }
    const std::string family = familyOf(s.name, types);
    if (family != current) {
      // For samples in the order a, b, a, the step to b puts a into `ended`, and the second a is
      // caught here.
      if (ended.contains(family)) problem("family's samples not in one group");
      if (!current.empty()) ended.insert(current);
      current = family;
    }
    sampled.insert(family);
    // Must stand before the next line, where types[family] adds an empty entry for an undeclared
    // family and would make it look declared.
    if (!types.contains(family)) problem("sample before its family's TYPE");
    // The negated form also catches NaN, which is not >= 0.
    if (types[family] == "counter" && !(s.value >= 0)) problem("negative counter");
    // The value is not part of the key, so the same name and labels with another value is still a
    // duplicate.
    if (!keys.insert(key(s)).second) problem("the same sample twice");
    out.samples.push_back(std::move(s));
  }
  checkHistograms(out, types);
  return out;
}

// Each broken text departs from a valid one in a single point. Only the presence of a problem is
// checked, not which one, so a new case should break nothing but its own rule.
TEST(MetricsFormatReader, CatchesWhatBreaksTheFormat) {
  const std::string head = "# HELP a_total A.\n# TYPE a_total counter\n";
  const std::string hist = "# TYPE h histogram\n";
  struct Case {
    std::string name, text;
    bool good;
  };
  const Case cases[] = {
      {"plain counter with labels and escapes",
       head + "a_total{x=\"q\\\"\\\\\\n\",y=\"\"} 3\na_total 1e3\n", true},
      {"histogram",
       hist + "h_bucket{le=\"0.5\"} 1\nh_bucket{le=\"+Inf\"} 2\nh_sum 0.7\nh_count 2\n", true},
      {"sample before its TYPE", "a_total 1\n# TYPE a_total counter\n", false},
      {"no TYPE at all", "a_total 1\n", false},
      {"bad metric name", "# TYPE 1a counter\n1a 1\n", false},
      {"bad label name", head + "a_total{a-b=\"1\"} 1\n", false},
      {"unquoted label value", head + "a_total{x=1} 1\n", false},
      {"unknown escape", head + "a_total{x=\"\\t\"} 1\n", false},
      {"value not a number", head + "a_total one\n", false},
      {"negative counter", head + "a_total -1\n", false},
      {"same sample twice", head + "a_total{x=\"1\"} 1\na_total{x=\"1\"} 2\n", false},
      {"family split", head + "a_total 1\n# TYPE b gauge\nb 1\na_total{x=\"1\"} 1\n", false},
      {"last line unterminated", head + "a_total 1", false},
      {"buckets not cumulative",
       hist + "h_bucket{le=\"0.5\"} 2\nh_bucket{le=\"+Inf\"} 1\nh_sum 0\nh_count 1\n", false},
      {"no +Inf bucket", hist + "h_bucket{le=\"0.5\"} 1\nh_sum 0\nh_count 1\n", false},
      {"count differs", hist + "h_bucket{le=\"+Inf\"} 2\nh_sum 0\nh_count 3\n", false},
      {"no sum", hist + "h_bucket{le=\"+Inf\"} 2\nh_count 2\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto problems = readScrape(c.text).problems;
    EXPECT_EQ(problems.empty(), c.good) << (problems.empty() ? "" : problems.front());
  }
}

// --- The gateway's scrape ----------------------------------------------------------------------

// A local server and a cloud that answer by the "case" member of the request body.
bool names(const FakeRequest& r, std::string_view kase) {
  // Matches the exact spelling, with no space after the colon, so request bodies in this file must
  // be written that way.
  return r.body.find("\"case\":\"" + std::string(kase) + "\"") != std::string::npos;
}

// A body that names none of these cases, such as "fallback", gets the 503 that makes the gateway
// turn to the cloud.
FakeHandler localServer() {
  return [](const FakeRequest& r, FakeConnection& c) {
    if (names(r, "answer")) {
      c.Send(HttpResponse(200, R"({"id":"local"})", "application/json"));
    } else if (names(r, "refuse")) {
      c.Send(HttpResponse(400, R"({"error":"bad"})", "application/json"));
    } else if (names(r, "cut")) {
      // Ten bytes of the hundred promised, then the connection ends.
      c.Send(
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n"
          "0123456789");
      c.Close();
    } else if (names(r, "hold")) {
      // Sends nothing and waits for the gateway to close the connection, for kPatience at most, so
      // a gateway that never lets go cannot block the server forever.
      c.WaitPeerClosed(kPatience);
    } else {
      c.Send(HttpResponse(503, R"({"error":"loading"})", "application/json"));
    }
  };
}

// "refuse" fails here as well: with a 400 from the local server and a 500 from the cloud, the
// client must be given the local 400.
FakeHandler cloudServer() {
  return [](const FakeRequest& r, FakeConnection& c) {
    if (names(r, "refuse")) {
      c.Send(HttpResponse(500, R"({"error":"down"})", "application/json"));
    } else {
      c.Send(HttpResponse(200, R"({"id":"cloud"})", "application/json"));
    }
  };
}

httpserver::Request request(std::string method, std::string target, std::string body = {},
                            bool withKey = true) {
  auto r = MakeRequest(std::move(method), std::move(target), std::move(body));
  if (withKey) r.headers = {{"x-api-key", std::string(kKey)}};
  return r;
}

RecordingWriter run(const httpserver::Handler& handler, httpserver::Request r) {
  RecordingWriter w;
  RunToEnd(handler(w, r));
  w.Finish();
  return w;
}

// The scrape is a request too, yet it must leave no trace in the counts: the first one shows zero
// in flight, and no request sample for /metrics is expected at the end.
std::string scrapeOf(const httpserver::Handler& handler) {
  auto w = run(handler, request("GET", "/metrics"));
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  return w.body();
}

// The value of the one sample with this name and these labels; NaN when there is none.
double valueOf(const Scrape& s, std::string_view name,
               const std::vector<std::pair<std::string, std::string>>& labels = {}) {
  // The label sets must be equal as a whole, so a call without labels finds only a sample without
  // labels. NaN for a missing sample equals no number, so an EXPECT_EQ on it fails rather than
  // passing for zero.
  for (const Sample& sample : s.samples) {
    if (sample.name != name) continue;
    auto a = sample.labels, b = labels;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    if (a == b) return sample.value;
  }
  return NAN;
}

std::string findProgram(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (!dirs.empty()) {
    std::string dir(dirs.substr(0, dirs.find(':')));
    // The last directory has no colon after it, hence the min: for "/bin:/usr/bin" the first round
    // removes 5 characters and the second 8, not 9.
    dirs.remove_prefix(std::min(dirs.size(), dir.size() + 1));
    std::string candidate = dir + "/" + std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Runs the hang-up: the local server holds the answer until the gateway lets go; the client
// hangs up meanwhile, and the scrape taken while it waits shows it in flight.
void hangUpWhileHeld(const httpserver::Handler& handler, FakeServer& llama, std::string& during) {
  // Declared ahead of the loop and its thread, which use them. The result goes out through
  // `during` because gtest's ASSERT macros need a function that returns void.
  CancelSignal hangUp;
  auto r = request("POST", "/v1/chat/completions", R"({"case":"hold"})");
  r.hangUp = &hangUp;
  RecordingWriter w;
  boost::asio::io_context loop;
  std::exception_ptr failure;
  const std::size_t before = llama.requests().size();
  // Spawned before run() is called, since a loop without work would return at once. The exception
  // is kept and rethrown below on the test's own thread.
  boost::asio::co_spawn(loop, handler(w, r), [&](std::exception_ptr e) { failure = e; });
  // Runs on a second thread so that this one can scrape meanwhile. If an ASSERT returns early, the
  // destructor of this future waits for the thread before the locals it uses go away.
  auto running = std::async(std::launch::async, [&] { loop.run(); });
  // Once the upstream has the request, it is surely in flight; scraping earlier could still show
  // zero.
  ASSERT_TRUE(WaitUntil([&] { return llama.requests().size() > before; }));
  during = scrapeOf(handler);
  // The server fires the signal on the connection's own loop thread.
  boost::asio::post(loop, [&] { hangUp.Fire(); });
  ASSERT_TRUE(Ready(running));
  running.get();
  if (failure) std::rethrow_exception(failure);
}

TEST(Metrics, CountsAKnownRunOfRequests) {
  FakeServer llama(localServer());
  FakeServer cloud(cloudServer());
  server::ServeOptions o;
  o.Servers = ServersAt({llama.url()}, ClosedURL());
  o.CloudAPIKey = "sk-or-test";
  o.APIKey = std::string(kKey);
  o.Console = [](std::string_view) {};
  // One handler serves the whole test, because the counts build up inside it from request to
  // request.
  auto handler = server::newGateway(server::prepareGateway({}, o, {cloud.url() + "/api", "r"}));

  // Nothing yet: every plain count is there at zero, no request sample, no histogram sample.
  const Scrape empty = readScrape(scrapeOf(handler));
  EXPECT_EQ(empty.problems, std::vector<std::string>{});
  for (const char* name :
       {"kest_cloud_fallbacks_total", "kest_refusals_relayed_total", "kest_cut_answers_total",
        "kest_client_hangups_total", "kest_unauthorized_total", "kest_requests_in_flight"}) {
    EXPECT_EQ(valueOf(empty, name), 0) << name;
  }
  EXPECT_EQ(empty.samples.size(), 6u);

  auto local = run(handler, request("POST", "/v1/chat/completions", R"({"case":"answer"})"));
  EXPECT_EQ(local.status(), 200);
  // Both upstreams fail this one, the cloud with its 500, and the local server's 400 comes back
  // with its own body.
  auto refused = run(handler, request("POST", "/v1/messages", R"({"case":"refuse"})"));
  EXPECT_EQ(refused.status(), 400);
  EXPECT_EQ(refused.body(), R"({"error":"bad"})");
  auto fellBack = run(handler, request("POST", "/v1/embeddings", R"({"case":"fallback"})"));
  EXPECT_EQ(fellBack.status(), 200);
  EXPECT_EQ(fellBack.body(), R"({"id":"cloud"})");
  auto cut = run(handler, request("POST", "/v1/completions", R"({"case":"cut"})"));
  // The 200 had already gone out when the upstream stopped at 10 of 100 bytes, so the client can
  // only be told by an abort.
  EXPECT_EQ(cut.pieces().back().kind, RecordingWriter::Piece::Kind::Abort);
  std::string during;
  hangUpWhileHeld(handler, llama, during);
  auto unauthorized =
      run(handler, request("POST", "/v1/chat/completions", R"({"case":"answer"})", false));
  EXPECT_EQ(unauthorized.status(), 401);

  const Scrape held = readScrape(during);
  EXPECT_EQ(held.problems, std::vector<std::string>{});
  // Only the held request counts; the scrape that reports it does not.
  EXPECT_EQ(valueOf(held, "kest_requests_in_flight"), 1);

  const std::string text = scrapeOf(handler);
  const Scrape s = readScrape(text);
  EXPECT_EQ(s.problems, std::vector<std::string>{}) << text;

  // Every request sample, and nothing else under that name.
  using Labels = std::vector<std::pair<std::string, std::string>>;
  auto requests = [](std::string route, std::string provider, std::string status) {
    return Labels{{"route", route}, {"provider", provider}, {"status", status}};
  };
  const std::pair<Labels, double> wantRequests[] = {
      {requests("/v1/chat/completions", "llama.cpp", "2xx"), 1},
      // The hung-up client's request ends in the gateway's own 502, which nobody reads.
      {requests("/v1/chat/completions", "none", "5xx"), 1},
      // A cut answer had begun with its 200.
      {requests("/v1/completions", "llama.cpp", "2xx"), 1},
      {requests("/v1/embeddings", "openrouter", "2xx"), 1},
      {requests("/v1/messages", "llama.cpp", "4xx"), 1},
  };
  std::size_t requestSamples = 0;
  // The comparison adds 0 or 1. Together with the label checks below, the total shows that no
  // unexpected label set turned up.
  for (const Sample& sample : s.samples) requestSamples += sample.name == "kest_requests_total";
  EXPECT_EQ(requestSamples, std::size(wantRequests)) << text;
  for (const auto& [labels, n] : wantRequests) {
    EXPECT_EQ(valueOf(s, "kest_requests_total", labels), n)
        << labels[0].second << " " << labels[1].second << " " << labels[2].second << "\n"
        << text;
  }

  struct Plain {
    std::string_view name;
    double want;
  };
  const Plain plain[] = {
      // The refused request, the fallback, and the hang-up's cloud step.
      {"kest_cloud_fallbacks_total", 3}, {"kest_refusals_relayed_total", 1},
      {"kest_cut_answers_total", 1},     {"kest_client_hangups_total", 1},
      {"kest_unauthorized_total", 1},    {"kest_requests_in_flight", 0},
  };
  for (const Plain& p : plain) {
    EXPECT_EQ(valueOf(s, p.name), p.want) << p.name << "\n" << text;
  }

  // The local answer's 14 bytes, the refusal's 15 and the 10 of the cut one; the cloud's 14.
  EXPECT_EQ(valueOf(s, "kest_relayed_bytes_total", {{"provider", "llama.cpp"}}), 39) << text;
  // The cloud's 500 body was never passed on to the client. Were its 16 bytes counted, this would
  // be 30.
  EXPECT_EQ(valueOf(s, "kest_relayed_bytes_total", {{"provider", "openrouter"}}), 14) << text;
  // The first byte came for the local answer, the cut one and the cloud's.
  EXPECT_EQ(valueOf(s, "kest_first_byte_seconds_count", {{"provider", "llama.cpp"}}), 2) << text;
  EXPECT_EQ(valueOf(s, "kest_first_byte_seconds_count", {{"provider", "openrouter"}}), 1) << text;
  // The hung-up request has provider "none" in the request counter, but nothing was relayed for
  // it, so that label must not appear in these two families.
  for (const Sample& sample : s.samples) {
    if (sample.name.starts_with("kest_first_byte_seconds") ||
        sample.name == "kest_relayed_bytes_total") {
      const std::string provider = sample.label("provider");
      EXPECT_TRUE(provider == "llama.cpp" || provider == "openrouter") << sample.name << provider;
    }
  }

  // Every way up to here of answering went through the cascade: none of it reached the cloud
  // without a fallback, and the held request never reached it at all.
  EXPECT_EQ(cloud.requests().size(), 2u);
  EXPECT_EQ(text.find(kKey), std::string::npos);

  // A second opinion from Prometheus' own checker, used only where it is found in PATH, so the
  // test does not depend on it.
  const std::string promtool = findProgram("promtool");
  if (promtool.empty()) {
    std::printf("promtool is not installed: the scrape was held to the reader above only\n");
    return;
  }
  // The process id keeps test runs going on at the same time from writing to one file.
  const auto file = std::filesystem::temp_directory_path() /
                    ("kest-scrape-" + std::to_string(::getpid()) + ".txt");
  // The temporary stream is closed at the end of this statement, so the text is fully on disk
  // before promtool reads it.
  std::ofstream(file) << text;
  // promtool reads the metrics from standard input, and the shell is there for the redirection.
  auto checked =
      RunProgram("/bin/sh", {"-c", "'" + promtool + "' check metrics < " + file.string()});
  std::filesystem::remove(file);
  EXPECT_EQ(checked.code, 0) << checked.out << checked.err;
}

}  // namespace
}  // namespace kest::test
