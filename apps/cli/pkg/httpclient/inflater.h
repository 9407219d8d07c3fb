// Undoes a compressed answer (gzip, or zlib's deflate) piece by piece as it comes, for the
// clients that read raw bodies themselves.
#pragma once

#include <zlib.h>

#include <cstddef>

#include "base/result.h"

namespace kest::httpclient {

// What every path says of a body that ended before its framing, or its compression, said.
inline constexpr const char* kCutOff = "transfer closed with outstanding read data remaining";

class Inflater {
 public:
  Inflater() {
    // 32 added to the window bits: a gzip or a zlib header, told apart by the first bytes.
    ok_ = inflateInit2(&z_, 32 + MAX_WBITS) == Z_OK;
  }
  ~Inflater() {
    if (ok_) inflateEnd(&z_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  bool hasInput() const { return z_.avail_in > 0; }
  // Whether Inflate may give more without a new piece: input is left, or the last call filled
  // its output, which may have left a match half copied.
  bool hasMore() const { return !ended_ && (z_.avail_in > 0 || full_); }
  bool ended() const { return ended_; }
  // The next compressed piece, which must stay where it is until hasInput() is false.
  void Feed(const char* data, std::size_t n) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z_.avail_in = static_cast<uInt>(n);
  }
  // Bytes written into `out`, or an error for a body that is no valid compressed stream.
  Result<std::size_t> Inflate(char* out, std::size_t size) {
    if (!ok_) return Error{"cannot undo the answer's compression"};
    if (ended_) {
      z_.avail_in = 0;  // bytes after the end of the stream are dropped
      return std::size_t{0};
    }
    z_.next_out = reinterpret_cast<Bytef*>(out);
    z_.avail_out = static_cast<uInt>(size);
    int rc = inflate(&z_, Z_NO_FLUSH);
    full_ = z_.avail_out == 0;
    if (rc == Z_STREAM_END) {
      ended_ = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return Error{"Error while processing content unencoding: invalid compressed data"};
    }
    return size - z_.avail_out;
  }

 private:
  z_stream z_{};
  bool ok_ = false;
  bool ended_ = false;
  bool full_ = false;
};

}  // namespace kest::httpclient
