#pragma once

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

// Whether the key may be written unquoted into a shell start-up file: only
// ASCII letters, digits and - _ . + / : @ %. Anything else could run
// commands in every student shell.
bool is_safe_key(std::string_view key);

} // namespace quorvane::key_text
