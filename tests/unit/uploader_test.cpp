#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "agent/exports/uploader.h"

namespace bridge {
namespace {

TEST(IdempotencyKeyTest, SameContentSameKeyAcrossAttemptsAndAsciiWhateverTheId) {
  const std::string content(64, 'a');
  // SHA-256 of "h1", a line break and 64 "a", as a platform would compute it.
  EXPECT_EQ(idempotency_key("h1", content),
            "1c709eec52da8f6cd1ab3c9d1bc3dfd032fc10d4cb64625db6927121e4f0e369");
  EXPECT_NE(idempotency_key("h1", content), idempotency_key("h2", content));
  EXPECT_NE(idempotency_key("h1", content), idempotency_key("h1", std::string(64, 'b')));
  const auto chinese = idempotency_key("交接-1", content);
  EXPECT_EQ(chinese.size(), 64u);
  EXPECT_TRUE(std::all_of(chinese.begin(), chinese.end(),
                          [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
}

}  // namespace
}  // namespace bridge
