#include "util/display_text.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>

namespace quorvane {
namespace {

// The code point starting at `text[at]` and its length in bytes, or nothing
// when the bytes there are not UTF-8 (overlong forms and surrogates included).
struct Decoded {
  char32_t code_point;
  std::size_t length;
};
std::optional<Decoded> decode(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return Decoded{lead, 1};
  std::size_t length;
  char32_t code_point;
  // C0 and C1 could begin only overlong forms, and 80 to BF are continuation bytes, so none of
  // them is a lead.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code_point = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code_point = lead & 0x07;
  } else {
    return std::nullopt;
  }
  // A sequence cut off by the end of the text stops here, before its missing bytes are read.
  if (text.size() - at < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    // Six bits per continuation byte: E2 80 AE starts as 0x2, becomes 0x80, then 0x202E.
    code_point = (code_point << 6) | (byte(i) & 0x3F);
  }
  // Indexed by length: the smallest code point that needs so many bytes. E0 80 80 decodes to 0,
  // below 0x800, and is refused as overlong.
  const char32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code_point < shortest[length] || code_point > 0x10FFFF ||
      (code_point >= 0xD800 && code_point <= 0xDFFF)) {
    return std::nullopt;
  }
  return Decoded{code_point, length};
}

// What could end the line, move the cursor, or reorder what a reader sees.
bool must_escape(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

} // namespace

std::string display_text(std::string_view text) {
  std::string shown;
  shown.reserve(std::min(text.size(), max_shown));
  char escaped[16];
  for (std::size_t at = 0; at < text.size();) {
    const auto decoded = decode(text, at);
    std::string_view piece; // what the bytes at `at` are shown as
    std::size_t length = 1;
    if (!decoded) {
      std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(text[at]));
      piece = escaped;
    } else if (length = decoded->length; !must_escape(decoded->code_point)) {
      piece = text.substr(at, length);
    } else if (decoded->code_point < 0x80) {
      std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned>(decoded->code_point));
      piece = escaped;
    } else {
      std::snprintf(escaped, sizeof escaped, "\\u{%X}", static_cast<unsigned>(decoded->code_point));
      piece = escaped;
    }
    if (shown.size() + piece.size() > max_shown) return shown + cut_note(text.size() - at);
    shown += piece;
    at += length;
  }
  return shown;
}

std::string cut_note(std::size_t bytes_cut) {
  return " [" + std::to_string(bytes_cut) + " more bytes cut]";
}

} // namespace quorvane
