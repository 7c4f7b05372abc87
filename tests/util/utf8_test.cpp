/*
 * Checks which byte sequences is_valid_utf8 accepts, the empty string among them, and which it
 * refuses.
 */
#include "util/utf8.h"

#include <gtest/gtest.h>
#include <string>

namespace quorvane {
namespace {

TEST(Utf8, RefusesMalformedSequences) {
  for (std::string_view ok : {"", "plain", "ключ ✓ 𝄞", "\x7f"}) {
    EXPECT_TRUE(is_valid_utf8(ok)) << ok;
  }
  // In order: a byte UTF-8 never uses, "/" overlong in two and three bytes, the surrogate U+D800,
  // U+110000 just past the last code point, a cut sequence after good text, a lone continuation
  // byte, and a three-byte sequence missing its last.
  for (std::string_view bad : {"\xff", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80",
                               "\xf4\x90\x80\x80", "abc\xc3", "\x80", "\xe2\x82"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << ::testing::PrintToString(bad);
  }
}

} // namespace
} // namespace quorvane
