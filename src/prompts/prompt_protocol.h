#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

// What a root run and the student's session say to each other: pure
// functions, no I/O. The session learns the texts it must show and nothing
// else; the run learns the answer.
//
// Every message is one line of UTF-8 ending in LF, at most `max_message`
// bytes, with tabs between its fields and no other control character. In a
// text, a line feed travels as backslash-n and a backslash as two.
//
//   run -> session:  started
//                    ask TAB seconds TAB title TAB text
//                    notice TAB title TAB text
//                    refused TAB reason
//                    failed TAB reason
//   session -> run:  yes | no | ok
//
// A run sends `refused` and ends, or `started` and then what it asks, if
// anything; a run that ends without the key after `started` says `failed`,
// which closes a box still open (a stop request came meanwhile). A session that sees the connection
// close before `refused` or `started` knows that no run took it.
namespace quorvane::prompt_protocol {

inline constexpr std::size_t max_message = 1024; // LF included

// How long a run's question waits for the student before it takes Yes; an
// `ask` for longer is not one a run sends.
inline constexpr std::chrono::seconds question_time{120};

// The run has taken this connection: its question (or its end) follows.
struct Started {};
// Show a Yes/No box; no answer in `seconds` means Yes.
struct Question {
  unsigned seconds;
  std::string title;
  std::string text;
};
// Show an information box; tell the run when it is dismissed.
struct Notice {
  std::string title;
  std::string text;
};
// The run will not start for the user who connected.
struct Refusal {
  std::string reason;
};
// The run ended without installing the key (the log says why).
struct Failure {
  std::string reason;
};
using ToSession = std::variant<Started, Question, Notice, Refusal, Failure>;

enum class Reply { yes, no, ok };

// The line for a message, LF included. Throws std::invalid_argument when it
// would not parse back (a control character, a text too long).
std::string encode(const ToSession& message);
std::string encode(Reply reply);

// A line as received, without its LF; nothing when it is not exactly one of
// the messages above.
std::optional<ToSession> parse_to_session(std::string_view line);
std::optional<Reply> parse_reply(std::string_view line);

} // namespace quorvane::prompt_protocol
