// `kest serve` run by the end-to-end tests: on a free port in front of a given llama.cpp address,
// ready once its announcement is out and its port accepts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/process.h"

namespace kest::test {

// The head of an answer that the gateway relays from llama.cpp (model kest/coder), sorted as it
// goes out, for a request that asked to close the connection after it.
std::vector<std::string> RelayedHeaders(const std::string& contentType, bool stream);

class Gateway {
 public:
  // The last line of every announcement.
  static constexpr std::string_view kAnnouncementEnd = "   API Key:  quay-house-pin\n\n";

  // `more` flags follow the others; a later --ollama-url, --lmstudio-url or --vllm-url adds its
  // server to the closed address that each gets first.
  explicit Gateway(const std::string& llamaURL, std::vector<std::string> env = {},
                   std::vector<std::string> more = {});

  // It announced itself and its port accepts; the constructor has failed the test otherwise.
  bool ready() const { return ready_; }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  KestProcess& process() { return process_; }

  // What it printed up to and with its announcement.
  std::string Announcement();
  // Stops it with SIGINT, checks that it stopped cleanly (exit code 0, nothing on standard
  // error) and returns what it printed after its announcement.
  std::string Stop();

 private:
  int port_;
  KestProcess process_;
  bool ready_ = false;
};

}  // namespace kest::test
