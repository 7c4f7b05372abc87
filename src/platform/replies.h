#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

// Reading the platform's replies and cutting the key out of a description.
// Pure functions over text: no I/O, no logging. Every reader refuses a body
// that is not JSON with NotJson, and a reply nested more than 64 arrays or
// objects deep, or a value that should be text but is an array, an object or
// a boolean, with ReplyError.
namespace quorvane::replies {

// A reply that cannot be read as expected; the message never quotes the body.
class ReplyError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// A body that is not JSON at all, as against JSON of another shape: the client
// treats the two apart.
class NotJson : public ReplyError {
public:
  using ReplyError::ReplyError;
};

// The metadata reply's class id, or nothing for a JSON object without a valid
// one. A body that is not JSON gives NotJson with the parser's description
// (never quoting it); ReplyError when the body is JSON but not an object, or
// when its class id is true or a non-empty array or object.
std::optional<std::string> read_class_id(std::string_view body);

// The "name" of the class reply, as text; nothing when it is absent, null,
// neither text nor a number, or only blanks: such a reply names no class,
// and searching the trainings for it would match every course.
std::optional<std::string> read_class_name(std::string_view body);

struct TokenReading {
  std::string access_token; // "" when absent or null
  std::string token_type;
  std::string expires_in;
};
TokenReading read_token(std::string_view body);

// The OAuth2 "error" code of a token reply (say "invalid_client") when it is
// a string of 1 to 64 ASCII letters, digits, "_", "." or "-"; "" otherwise,
// and for any body that cannot be read. Nothing else of a refusal is ever
// kept: its other members may quote what was sent.
std::string read_oauth_error(std::string_view body) noexcept;

struct Training {
  std::string name;
  std::string description;
};

// The training whose description holds the key: the first listed whose
// "name" contains the class name, ASCII letters compared without regard to
// case. A platform that ignored the search, or matched more than asked,
// must not hand this VM another course's key.
struct TrainingChoice {
  std::size_t listed = 0;         // trainings in the reply
  std::optional<Training> chosen; // nothing when none carries the class name
  std::size_t also_carrying = 0;  // trainings listed after it that carry it too
};
// ReplyError when "items" is not a non-empty array, or when the chosen
// training has no "description" that is text.
TrainingChoice choose_training(std::string_view body, std::string_view class_name);

// The text after the first "=" up to the next "=" or the end, exactly as it
// stands; nothing when there is no "=".
std::optional<std::string> extract_key(std::string_view description);

// The description with every character after its first "=" shown as "*";
// every character of it when it has no "=".
std::string mask_description(std::string_view description);

// One "*" per character of the key.
std::string mask_key(std::string_view key);

// Longer than any run's deadline and any boot: a Retry-After beyond it, or
// too large for any integer, reads as this.
inline constexpr std::chrono::seconds retry_after_ceiling{1'000'000'000};

// A Retry-After header's wait from now: delta-seconds (digits only, of any
// length, capped at retry_after_ceiling) or an HTTP date, counted from the
// reply's own Date when that reads as one (a VM's clock that is off moves
// nothing), else from `now`; a date past is 0. Nothing for any other value.
std::optional<std::chrono::seconds> read_retry_after(std::string_view value,
                                                     std::optional<std::string_view> date,
                                                     std::chrono::system_clock::time_point now);

} // namespace quorvane::replies
