/*
 * Replaces key values in a text line by line and, separately, vets a key by length and characters;
 * the rewrite itself does not check the key it is given.
 */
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
    // Text before the name survives: "export OPENAI_API_KEY=old # x" becomes "export
    // OPENAI_API_KEY=" plus the key.
    if (auto at = line.find(name); at != std::string_view::npos) {
      out.append(line.substr(0, at + name.size())).append(key);
    } else {
      out.append(line);
    }
    // A last line without a break gains none.
    if (end == text.size()) break;
    out += '\n';
    start = end + 1;
    // Skips the LF of a CR LF pair, which would otherwise add an empty line.
    if (text[end] == '\r' && start < text.size() && text[start] == '\n') ++start;
  }
  return out;
}

std::optional<std::string> key_problem(std::string_view key) {
  if (key.size() > max_key_length) {
    return "The key is longer than " + std::to_string(max_key_length) + " characters";
  }
  // Explicit ranges keep the answer independent of the locale; bytes above 127 fail.
  const bool safe = std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-_.+/:@%").find(c) != std::string_view::npos;
  });
  if (!safe) return "The key holds characters that are not allowed";
  return std::nullopt;
}

std::optional<SafeKey> check_key(std::string_view key) {
  if (key_problem(key)) return std::nullopt;
  return SafeKey(key);
}

} // namespace quorvane::key_text
