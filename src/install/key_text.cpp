#include "install/key_text.h"

#include <algorithm>
#include <cstddef>

namespace quorvane::key_text {
namespace {

constexpr std::string_view name = "OPENAI_API_KEY=";

} // namespace

std::string rewrite_assignments(std::string_view text, std::string_view key) {
  std::string out;
  out.reserve(text.size() + key.size());
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find_first_of("\r\n", start), text.size());
    const std::string_view line = text.substr(start, end - start);
    if (auto at = line.find(name); at != std::string_view::npos) {
      out.append(line.substr(0, at + name.size())).append(key);
    } else {
      out.append(line);
    }
    if (end == text.size()) break;
    out += '\n';
    start = end + 1;
    if (text[end] == '\r' && start < text.size() && text[start] == '\n') ++start;
  }
  return out;
}

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF; // allowed range of the second byte
    if (*p >= 0xC2 && *p <= 0xDF) {
      length = 2;
    } else if (*p >= 0xE0 && *p <= 0xEF) {
      length = 3;
      if (*p == 0xE0) low = 0xA0;  // no overlong forms
      if (*p == 0xED) high = 0x9F; // no surrogates
    } else if (*p >= 0xF0 && *p <= 0xF4) {
      length = 4;
      if (*p == 0xF0) low = 0x90;  // no overlong forms
      if (*p == 0xF4) high = 0x8F; // nothing above U+10FFFF
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) < length || p[1] < low || p[1] > high) return false;
    for (std::size_t i = 2; i < length; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += length;
  }
  return true;
}

bool is_safe_key(std::string_view key) {
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-_.+/:@%").find(c) != std::string_view::npos;
  });
}

} // namespace quorvane::key_text
