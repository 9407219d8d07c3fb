// A ResponseWriter that keeps everything a handler does to it, for in-process tests of the
// gateway's handlers: the status, the headers as they stood when the status went out, and every
// write and flush as a piece of its own, in order.
#pragma once

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cctype>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "httpserver/httpserver.h"

namespace kest::test {

class RecordingWriter : public httpserver::ResponseWriter {
 public:
  struct Piece {
    enum class Kind { Write, Flush, Cut, End, Abort };
    Kind kind;
    std::string bytes;  // empty for all but a write
    bool operator==(const Piece&) const = default;
  };
  using Headers = std::vector<std::pair<std::string, std::string>>;

  // Writes fail (return false, record nothing) once this many have succeeded; -1: never.
  int failAfterWrites = -1;

  void SetHeader(std::string_view name, std::string_view value) override {
    DeleteHeader(name);
    headers_.emplace_back(std::string(name), std::string(value));
  }

  void DeleteHeader(std::string_view name) override {
    std::erase_if(headers_, [&](const auto& h) { return sameName(h.first, name); });
  }

  void WriteHeader(int status) override {
    if (status_ != 0) return;
    status_ = status;
    sentHeaders_ = headers_;
  }

  bool Write(std::string_view bytes) override {
    WriteHeader(200);
    if (failAfterWrites >= 0 && writes_ >= failAfterWrites) return false;
    ++writes_;
    pieces_.push_back({Piece::Kind::Write, std::string(bytes)});
    return true;
  }

  httpserver::Task<> Flush() override {
    WriteHeader(200);
    pieces_.push_back({Piece::Kind::Flush, {}});
    co_return;
  }

  void Cut() override { pieces_.push_back({Piece::Kind::Cut, {}}); }

  httpserver::Task<> End() override {
    WriteHeader(200);
    pieces_.push_back({Piece::Kind::End, {}});
    co_return;
  }

  httpserver::Task<> Abort() override {
    WriteHeader(200);
    pieces_.push_back({Piece::Kind::Abort, {}});
    co_return;
  }

  // What the server does when a handler returns: a handler that wrote nothing answers 200.
  void Finish() { WriteHeader(200); }

  // 0 while no status was written.
  int status() const override { return status_; }
  // The headers sent with the status (those set afterwards never reach a client).
  const Headers& sentHeaders() const { return sentHeaders_; }
  // The value of a sent header, the name compared without regard to case; empty when absent.
  std::string header(std::string_view name) const {
    for (const auto& h : sentHeaders_) {
      if (sameName(h.first, name)) return h.second;
    }
    return {};
  }
  bool hasHeader(std::string_view name) const {
    return std::any_of(sentHeaders_.begin(), sentHeaders_.end(),
                       [&](const auto& h) { return sameName(h.first, name); });
  }
  const std::vector<Piece>& pieces() const { return pieces_; }
  // Every written byte, in order.
  std::string body() const {
    std::string out;
    for (const auto& p : pieces_) out += p.bytes;
    return out;
  }

 private:
  static bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) ==
                    std::tolower(static_cast<unsigned char>(y));
           });
  }

  int status_ = 0;
  int writes_ = 0;
  Headers headers_;
  Headers sentHeaders_;
  std::vector<Piece> pieces_;
};

// A request as the HTTP server would hand it over: the target split into path and query.
inline httpserver::Request MakeRequest(std::string method, std::string target,
                                       std::string body = {}) {
  httpserver::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  r.readBody = [body = std::move(body)]() -> httpserver::Task<Result<std::string_view>> {
    co_return std::string_view(body);
  };
  return r;
}

// Runs a handler's coroutine to its end on an event loop of its own, as the server would.
inline void RunToEnd(httpserver::Task<> task) {
  boost::asio::io_context loop;
  std::exception_ptr failure;
  boost::asio::co_spawn(loop, std::move(task), [&](std::exception_ptr e) { failure = e; });
  loop.run();
  if (failure) std::rethrow_exception(failure);
}

// The same for a coroutine with a result.
template <class T>
T RunToEnd(httpserver::Task<T> task) {
  boost::asio::io_context loop;
  std::exception_ptr failure;
  std::optional<T> result;
  boost::asio::co_spawn(loop, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    result = std::move(value);
  });
  loop.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace kest::test
