// The gateway reads a body it passes on with ParseForRelay, which writes nested values straight
// from the text; it must accept what ParseBody accepts, and give the bytes that the tree gives.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace kest::json {

// The relay reads from a buffer of exactly the body's size, so that a read past its end shows under
// AddressSanitizer.
inline void ExpectRelayAgrees(std::string_view body) {
  Result<Value> tree = ParseBody(body);
  const std::vector<char> exact(body.begin(), body.end());
  Result<Value> relay = ParseForRelay(std::string_view(exact.data(), exact.size()));
  ASSERT_EQ(relay.ok(), tree.ok()) << (tree.ok() ? "relay refuses: " + relay.error().message
                                                 : "relay accepts what the tree refuses");
  if (tree.ok()) {
    EXPECT_EQ(Write(*relay), Write(*tree));
  }
}

// `value` as the one member of an object, where the relay writes it straight from the text.
inline std::string AsMember(std::string_view value) { return "{\"v\":" + std::string(value) + "}"; }

}  // namespace kest::json
