/*
 * Checks that display_text turns control characters, direction-changing characters and malformed
 * UTF-8 into visible escapes, leaves ordinary text as it is, and bounds the length of the result.
 * Both tests are tables of input and expected output.
 */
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

TEST(DisplayText, ALongValueIsCutWithANoteOfHowMuch) {
  std::string escaped; // "\x0A", four bytes shown for each line feed
  for (std::size_t i = 0; i < max_shown / 4; ++i)
    escaped += "\\x0A";
  // max_shown limits the escaped text, but the note counts input bytes: with a limit of 1024, 600
  // line feeds at four shown bytes each keep 256 and cut 344.
  const std::pair<std::string, std::string> cases[] = {
      {std::string(max_shown, 'A'), std::string(max_shown, 'A')},
      {std::string(49'116, 'A') + "<0>FORGED",
       std::string(max_shown, 'A') + " [48101 more bytes cut]"},
      {std::string(600, '\n'), escaped + " [344 more bytes cut]"},
      // Never half a character.
      {std::string(max_shown - 1, 'x') + "\xCE\xA9",
       std::string(max_shown - 1, 'x') + " [2 more bytes cut]"},
  };
  for (const auto& [text, shown] : cases)
    EXPECT_EQ(display_text(text), shown) << shown.substr(0, 40);
}

} // namespace
} // namespace quorvane
