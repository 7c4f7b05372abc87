// The key goes into students' shell start-up files: the rewrite must keep
// every line it does not own, put the key literally after each assignment,
// and agree with a plain decoder on what counts as UTF-8 text.
#include "check.h"
#include "install/key_text.h"
#include "util/utf8.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using namespace quorvane;

namespace {

constexpr std::string_view name = "OPENAI_API_KEY=";

// CR LF and lone CR become LF, one byte at a time.
std::string normalise_breaks(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n') {
      lines.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return lines;
}

// Strict UTF-8 decoded the long way: the sequence length from the lead byte,
// the code point assembled, then overlong forms, surrogates and values past
// U+10FFFF refused.
bool reference_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char lead = p[i];
    std::size_t length;
    std::uint32_t cp;
    std::uint32_t smallest;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, cp = lead & 0x1Fu, smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, cp = lead & 0x0Fu, smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, cp = lead & 0x07u, smallest = 0x10000;
    } else {
      return false; // a continuation byte or 0xF8..0xFF where a character starts
    }
    if (n - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3Fu);
    }
    if (cp < smallest || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
    i += length;
  }
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Key, then text: split at the first NUL, or after 16 bytes when there is none.
  std::string_view key, text;
  if (auto nul = input.find('\0'); nul != std::string_view::npos) {
    key = input.substr(0, nul);
    text = input.substr(nul + 1);
  } else {
    key = input.substr(0, 16);
    text = input.substr(key.size());
  }

  CHECK(is_valid_utf8(text) == reference_utf8(text),
        "is_valid_utf8 disagrees with the reference decoder");

  const std::string out = key_text::rewrite_assignments(text, key);
  const std::string expected_text = normalise_breaks(text);

  if (text.find(name) == std::string_view::npos) {
    CHECK(out == expected_text, "text without an assignment is changed beyond its line breaks");
  }

  // A key that passes as safe is written unquoted into shell files: nothing
  // in it may end the word, start a new command or expand.
  if (key_text::check_key(key)) {
    for (unsigned char c : key) {
      CHECK(c > 0x20 && c < 0x7F, "a safe key holds a blank, control or non-ASCII byte");
      CHECK(std::string_view("'\"`$\\;&|<>(){}[]*?!~#=").find(static_cast<char>(c)) ==
                std::string_view::npos,
            "a safe key holds a shell metacharacter");
    }
  }

  // The key is written literally, so a key with a line break of its own adds
  // lines; every other key (every safe one among them) must leave the lines
  // where they were.
  const bool key_without_breaks = key.find_first_of("\r\n") == std::string_view::npos;
  if (key_without_breaks) {
    CHECK(out.find('\r') == std::string::npos, "the rewritten text keeps a CR");

    const auto lines = split_lines(out);
    const auto expected = split_lines(expected_text);
    CHECK(lines.size() == expected.size(), "the rewrite changes the number of lines");
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const auto at = expected[i].find(name);
      if (at == std::string_view::npos) {
        CHECK(lines[i] == expected[i], "a line without an assignment is changed");
        continue;
      }
      const auto first = lines[i].find(name);
      CHECK(first == at, "the assignment moved within its line");
      CHECK(lines[i].substr(0, first + name.size()) == expected[i].substr(0, at + name.size()),
            "the text before an assignment is changed");
      CHECK(lines[i].substr(first + name.size()) == key,
            "an assignment does not end with exactly the key");
    }
  }
  return 0;
}
