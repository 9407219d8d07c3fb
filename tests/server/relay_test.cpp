// The relay fed from memory: how upstream reads turn into client writes and flushes.
#include "server/relay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "recording_writer.h"

namespace kest::test {
namespace {

using Piece = RecordingWriter::Piece;

// An upstream body from memory. Each step is what one read has available: bytes, or a failure.
// A step longer than the caller's buffer is handed out over several reads, like a socket would.
class MemoryBody : public httpclient::AsyncResponse {
 public:
  struct Step {
    std::string bytes;
    bool fail = false;
  };
  explicit MemoryBody(std::vector<Step> steps) : steps_(std::move(steps)) {}

  long status() const override { return 200; }
  const std::string& contentType() const override { return contentType_; }

  httpserver::Task<Result<std::size_t>> Read(char* buffer, std::size_t size) override {
    ++reads;
    sizes.push_back(size);
    buffers.push_back(buffer);
    if (next_ == steps_.size()) co_return std::size_t{0};
    auto& step = steps_[next_];
    if (step.fail) {
      ++next_;
      co_return Error{"connection reset"};
    }
    auto n = std::min(size, step.bytes.size());
    std::memcpy(buffer, step.bytes.data(), n);
    step.bytes.erase(0, n);
    partial_ = !step.bytes.empty();
    if (!partial_) ++next_;
    co_return n;
  }
  // Like a transfer that has seen its last byte: everything handed out, no failure pending.
  bool finished() const override { return next_ == steps_.size(); }
  // The rest of a step that did not fit the last read has arrived already.
  bool ready() override { return partial_; }

  int reads = 0;
  std::vector<std::size_t> sizes;
  std::vector<const char*> buffers;

 private:
  std::vector<Step> steps_;
  std::size_t next_ = 0;
  bool partial_ = false;
  std::string contentType_ = "application/json";
};

// Each write followed by its flush (by a cut when the next piece was at hand already), the last
// one of a whole body by the end of the answer instead, then the abort of a body that ended in a
// failure.
std::vector<Piece> expectedPieces(const std::vector<std::string>& writes,
                                  const std::vector<std::size_t>& cutAfter, bool aborted) {
  std::vector<Piece> out;
  for (std::size_t i = 0; i < writes.size(); i++) {
    bool cut = std::find(cutAfter.begin(), cutAfter.end(), i) != cutAfter.end();
    out.push_back({Piece::Kind::Write, writes[i]});
    out.push_back({cut ? Piece::Kind::Cut : Piece::Kind::Flush, {}});
  }
  if (aborted) {
    out.push_back({Piece::Kind::Abort, {}});
  } else if (!out.empty()) {
    out.back().kind = Piece::Kind::End;
  }
  return out;
}

TEST(Relay, EveryReadLeavesAsOneWrite) {
  const std::string big(9000, 'x');
  struct Case {
    std::string name;
    std::vector<MemoryBody::Step> steps;
    std::vector<std::string> writes;
    std::vector<std::size_t> cutAfter;  // writes whose next piece had arrived with them
    int reads;     // the relay stops at the end or the first failure, never reads past it
    bool aborted;  // a cut body must not end like a whole one
  };
  auto bytes = [](const std::vector<std::string>& writes) {
    std::int64_t n = 0;
    for (const auto& w : writes) n += static_cast<std::int64_t>(w.size());
    return n;
  };
  const Case cases[] = {
      {"empty body", {}, {}, {}, 1, false},
      {"1, 3 and 9000 bytes: what came at once leaves at once",
       {{"d"}, {"ata"}, {big}},
       {"d", "ata", big.substr(0, 4096), big.substr(4096, 4096), big.substr(8192)},
       {2, 3},
       5,
       false},
      {"an event split over two reads stays split",
       {{"data: {\"a\""}, {":1}\n\n"}},
       {"data: {\"a\"", ":1}\n\n"},
       {},
       2,
       false},
      {"failure mid-body after some bytes",
       {{"data: 1\n\n"}, {"data: 2"}, {"", true}, {"never read"}},
       {"data: 1\n\n", "data: 2"},
       {},
       3,
       true},
      {"failure before any byte", {{"", true}}, {}, {}, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryBody body(c.steps);
    RecordingWriter w;
    const server::Relayed relayed = RunToEnd(server::copyStreaming(w, body));
    EXPECT_EQ(w.pieces(), expectedPieces(c.writes, c.cutAfter, c.aborted));
    EXPECT_EQ(relayed.end, c.aborted ? server::Relayed::End::Broken : server::Relayed::End::Whole);
    EXPECT_EQ(relayed.bytes, bytes(c.writes));
    EXPECT_EQ(body.reads, c.reads);
    // Always the full buffer offered, and always the same one.
    EXPECT_TRUE(
        std::all_of(body.sizes.begin(), body.sizes.end(), [](std::size_t s) { return s == 4096; }));
    EXPECT_TRUE(std::all_of(body.buffers.begin(), body.buffers.end(),
                            [&](const char* b) { return b == body.buffers.front(); }));
  }
}

TEST(Relay, WritesNoStatusOfItsOwn) {
  MemoryBody body({{"{}"}});
  RecordingWriter w;
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(401);
  RunToEnd(server::copyStreaming(w, body));
  EXPECT_EQ(w.status(), 401);
  EXPECT_EQ(w.body(), "{}");
}

TEST(Relay, StopsOnceTheClientIsGone) {
  // Nothing more reaches a client that is gone; the caller then drops the upstream transfer,
  // which ends it.
  MemoryBody body({{"a"}, {"b"}, {"c"}});
  RecordingWriter w;
  w.failAfterWrites = 1;
  const server::Relayed relayed = RunToEnd(server::copyStreaming(w, body));
  EXPECT_EQ(relayed.end, server::Relayed::End::ClientGone);
  EXPECT_EQ(relayed.bytes, 1);
  EXPECT_EQ(body.reads, 2);
  EXPECT_EQ(w.body(), "a");
}

}  // namespace
}  // namespace kest::test
