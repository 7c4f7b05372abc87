#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The text side of installing a key: pure functions, no I/O. The fuzz
// targets link only this.
namespace quorvane::key_text {

// The rewrite of an assignment file: CR LF and lone CR become LF, and from
// every "OPENAI_API_KEY=" to the end of its line becomes the name, the equals
// sign and the key, taken literally. Later occurrences on the same line are
// swallowed by the first.
std::string rewrite_assignments(std::string_view text, std::string_view key);

// A key that may be written unquoted into a shell start-up file. Only
// check_key makes one, so whatever takes a SafeKey (the editor) knows that
// it was checked.
class SafeKey {
public:
  const std::string& text() const { return value; }

private:
  explicit SafeKey(std::string_view key) : value(key) {}
  friend std::optional<SafeKey> check_key(std::string_view key);

  std::string value;
};

// Keys are a few dozen characters; a megabyte of letters would pass the
// character rule and then make every target too large for later runs.
constexpr std::size_t max_key_length = 4096;

// Why `key` cannot be installed ("The key ..."), or nothing when it can: it
// must be at most max_key_length characters, each an ASCII letter, a digit
// or one of - _ . + / : @ %; anything else could run commands in every
// student's shell.
std::optional<std::string> key_problem(std::string_view key);

// The key, when key_problem finds nothing wrong with it.
std::optional<SafeKey> check_key(std::string_view key);

} // namespace quorvane::key_text
