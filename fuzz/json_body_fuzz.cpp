// ParseBody never crashes; whatever it accepts is written in a form that parses back to the same
// tree and writes again to the same bytes. ParseForRelay accepts the same bodies, alone and as a
// member, and gives the same bytes, written whole or in parts.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  kest::Result<kest::json::Value> parsed = kest::json::ParseBody(text);
  for (const std::string& body : {std::string(text), "{\"v\":" + std::string(text) + "}"}) {
    kest::Result<kest::json::Value> tree = kest::json::ParseBody(body);
    kest::Result<kest::json::Value> relay = kest::json::ParseForRelay(body);
    if (tree.ok() != relay.ok()) std::abort();
    if (!tree.ok()) continue;
    const std::string written = kest::json::Write(*tree);
    if (kest::json::Write(*relay) != written) std::abort();
    // Sent in parts, the body is the same bytes, whichever members go as parts of their own.
    std::string between;
    for (std::size_t alone : {1, 16}) {
      if (kest::json::WriteParts(between, *relay, alone).joined() != written) std::abort();
    }
  }
  if (!parsed.ok()) return 0;
  std::string once = kest::json::Write(*parsed);
  kest::Result<kest::json::Value> again = kest::json::ParseBody(once);
  if (!again.ok()) std::abort();
  if (kest::json::Write(*again) != once) std::abort();
  kest::Result<kest::json::Value> indented =
      kest::json::ParseBody(kest::json::WriteIndented(*parsed, "   "));
  if (!indented.ok() || kest::json::Write(*indented) != once) std::abort();
  return 0;
}
