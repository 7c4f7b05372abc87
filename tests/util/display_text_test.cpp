#include "util/display_text.h"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

TEST(DisplayText, OneValueStaysOneLineThatMovesNothing) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Intro to AI & #1", "Intro to AI & #1"},
      {"Kurs für KI – Ωmega 🙂", "Kurs für KI – Ωmega 🙂"},
      {"C:\\path\\x41", "C:\\path\\x41"},
      {"a\nb\r\tc", "a\\x0Ab\\x0D\\x09c"},
      {std::string_view("nul\0end", 7), "nul\\x00end"},
      {"\x1B[2J\x1B]0;title\x07", "\\x1B[2J\\x1B]0;title\\x07"},
      {"del\x7F", "del\\x7F"},
      {"c1 \xC2\x85 \xC2\x9B", "c1 \\u{85} \\u{9B}"},
      {"\xE2\x80\xAE"
       "cod.exe",
       "\\u{202E}cod.exe"},                                 // right-to-left override
      {"\xE2\x81\xA6x\xE2\x81\xA9", "\\u{2066}x\\u{2069}"}, // isolates
      {"\xD8\x9C\xE2\x80\x8E\xE2\x80\x8F", "\\u{61C}\\u{200E}\\u{200F}"},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", "line\\u{2028}para\\u{2029}"},
      {"/etc\xE2\x88\x95shadow", "/etc\xE2\x88\x95shadow"}, // a look-alike slash is no control
      {"latin1 \xE9t\xE9", "latin1 \\xE9t\\xE9"},
      {"overlong \xC0\xAF", "overlong \\xC0\\xAF"},
      {"surrogate \xED\xA0\x80", "surrogate \\xED\\xA0\\x80"},
      {"cut \xE2\x82", "cut \\xE2\\x82"},
  };
  for (const auto& [text, shown] : cases) {
    EXPECT_EQ(display_text(text), shown) << shown;
  }
}

} // namespace
} // namespace quorvane
