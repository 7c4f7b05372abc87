#include "platform/request_signing.h"

#include <gtest/gtest.h>

#include <map>

namespace quorvane::request_signing {
namespace {

TEST(RequestSigning, KnownAnswerCoversSecretAddressTimeAndToken) {
  // Digests computed independently of this code.
  EXPECT_EQ(cs_sha1_authorization("client-1", "sEcReT", "https://v3.example/api/v3/class/cls42",
                                  1700000000, "0aB3dE5gH7j"),
            "cs_sha1 userapiid:client-1;timestamp:1700000000;token:0aB3dE5gH7j;"
            "hmac:fface87f8543ac76fe18a3f26a7697871ef2ab96");
  EXPECT_EQ(cs_sha1_authorization("client-1", "sEcReT",
                                  "https://v3-other.example/api/v3/class/cls42", 1700000000,
                                  "0aB3dE5gH7j"),
            "cs_sha1 userapiid:client-1;timestamp:1700000000;token:0aB3dE5gH7j;"
            "hmac:cb1f91bef5597e56c7a73c36b9d08e33095f935a");
  EXPECT_EQ(sha1_hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(RequestSigning, TokensAreTenCharactersSpreadOverAllSixtyTwo) {
  std::map<char, int> seen;
  for (int i = 0; i < 10000; ++i) {
    std::string token = make_token();
    ASSERT_EQ(token.size(), 10u);
    for (char c : token) {
      ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << int(c);
      ++seen[c];
    }
  }
  // 100000 draws over 62 characters: about 1613 each (sigma 40; the bounds
  // are five sigma). A modulo bias (256 % 62) would give eight characters
  // about 1953 and the rest 1562.
  ASSERT_EQ(seen.size(), 62u);
  for (auto [c, n] : seen) {
    EXPECT_GT(n, 1410) << c;
    EXPECT_LT(n, 1815) << c;
  }
}

} // namespace
} // namespace quorvane::request_signing
