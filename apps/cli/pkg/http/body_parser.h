// A Beast parser that copies a message's body straight into the reader's buffer, as far as it
// has room, and leaves what to keep of the head to the class built on it. Beast's own parser
// would put every header line into its fields container, an allocation each.
#pragma once

// GCC 12 takes the empty optional that Beast's parser returns for a missing Content-Length for an
// uninitialised value once the parser is inlined into ours. Clang, which builds the fuzzers, has
// no such warning.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/http/basic_parser.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace kest::http {

template <bool isRequest>
class BodyParser : public boost::beast::http::basic_parser<isRequest> {
 public:
  // A head of at most `headLimit` bytes, a body of any length: the body goes where room() says,
  // never into the parser. (An empty optional would be the natural way to lift the body limit,
  // but this Beast version compares it wrongly against a Content-Length and refuses every body.)
  explicit BodyParser(std::uint32_t headLimit) {
    this->header_limit(headLimit);
    this->body_limit(std::numeric_limits<std::uint64_t>::max());
  }

  // Where the next body bytes go: a put stops with need_buffer once `size` bytes have come, or
  // at the first body byte when `data` is null. What is left of the room, after.
  void room(char* data, std::size_t size) {
    out_ = data;
    room_ = size;
  }
  std::size_t room() const { return room_; }
  // Where the next body byte goes; null when nowhere.
  char* next() const { return out_; }

 protected:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(error_code&) override {}

 private:
  std::size_t take(string_view body, error_code& ec) {
    if (!out_) {
      ec = boost::beast::http::error::need_buffer;
      return 0;
    }
    std::size_t n = std::min(room_, body.size());
    // Bytes read straight into the room are there already.
    if (body.data() != out_) std::memcpy(out_, body.data(), n);
    out_ += n;
    room_ -= n;
    if (n < body.size()) ec = boost::beast::http::error::need_buffer;
    return n;
  }

  char* out_ = nullptr;
  std::size_t room_ = 0;
};

}  // namespace kest::http
