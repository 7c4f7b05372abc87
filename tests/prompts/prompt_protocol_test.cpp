/*
 * Pins the text protocol in which messages go to a session and replies come back, and the
 * LineSocket that carries such lines. The first two tests work on strings alone: encode must give
 * one line ending in a line feed, while the parsers take a line without it. The other two put a
 * LineSocket on one end of a local socket pair and play the peer on the other end. Both halves
 * share max_message, which bounds a line with its line feed counted in.
 */
#include "prompts/line_socket.h"
#include "prompts/prompt_protocol.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
namespace protocol = prompt_protocol;

TEST(PromptProtocol, MessagesToTheSessionComeBackAsSent) {
  const protocol::ToSession messages[] = {
      protocol::Started{},
      protocol::Question{
          120, "OpenAI Key",
          "Do you wish to install the course OpenAI key?\n\n(times out defaults to YES)"},
      protocol::Notice{"OpenAI Key", "The OpenAI key has been updated"},
      protocol::Refusal{"user 1001 may not start a run"},
      protocol::Failure{"the key could not be installed now"},
      protocol::Question{1, "", "a \\n backslash, not a line feed; ключ ✓"},
  };
  for (const auto& message : messages) {
    const std::string line = protocol::encode(message);
    ASSERT_TRUE(line.ends_with('\n'));
    // A line feed inside a text must travel as an escape, since a bare one would split the message
    // in two for a reader that goes by lines.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    const auto parsed =
        protocol::parse_to_session(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(parsed) << line;
    EXPECT_EQ(protocol::encode(*parsed), line);
  }
  // Literal lines fix the bytes themselves, which the round trip cannot: encode and the parser
  // could change together and still agree.
  EXPECT_EQ(protocol::encode(protocol::Question{120, "T", "a\nb"}), "ask\t120\tT\ta\\nb\n");
  EXPECT_EQ(protocol::encode(protocol::Started{}), "started\n");
  EXPECT_EQ(protocol::encode(protocol::Failure{"not now"}), "failed\tnot now\n");
}

TEST(PromptProtocol, RefusesAnythingButTheExactMessages) {
  const std::string long_text(protocol::max_message, 'x');
  // Two literals below depend on how C++ reads them. The C1 entry is split because b is a hex
  // digit and would be taken into the \x85 escape. The s suffix on the NUL entry keeps the bytes
  // after the NUL, which a plain literal would lose on conversion to std::string.
  const std::string bad[] = {
      "",
      "ask",
      "ask\t120\tT",
      "ask\t120\tT\tx\textra",
      "ask\t0\tT\tx",
      // Longer than any question a run asks.
      "ask\t" + std::to_string(protocol::question_time.count() + 1) + "\tT\tx",
      "ask\t012\tT\tx",
      "ask\t+12\tT\tx",
      "ask\t-1\tT\tx",
      "ask\t1e2\tT\tx",
      "ask\t99999999999\tT\tx",
      "ASK\t120\tT\tx",
      " ask\t120\tT\tx",
      "notice\tT",
      "notice\tT\tx\ty",
      "refused",
      "started\t",
      "started\tnow",
      "ask\t120\tT\ta\\tb",     // an unknown escape
      "ask\t120\tT\ta\\",       // an escape cut off
      "ask\t120\tT\ta\rb",      // a control character
      "ask\t120\tT\ta\x1b[2Jb", // a terminal escape
      "ask\t120\tT\ta\xc2\x85"
      "b",                       // a C1 control
      "ask\t120\tT\ta\0b"s,      // a NUL
      "ask\t120\tT\t\xff\xfe",   // not UTF-8
      "notice\tT\t" + long_text, // too long
      "key\tsk-anything",
      "yes",
  };
  for (const auto& line : bad) {
    EXPECT_FALSE(protocol::parse_to_session(line)) << ::testing::PrintToString(line);
  }
  // The sender is held to the same rules, but by exception: a raw tab in a text would reach the
  // parser as one field too many.
  EXPECT_THROW(protocol::encode(protocol::Notice{"T", "a\tb"}), std::invalid_argument);
  EXPECT_THROW(protocol::encode(protocol::Notice{"T", long_text}), std::invalid_argument);

  EXPECT_EQ(protocol::parse_reply("yes"), protocol::Reply::yes);
  EXPECT_EQ(protocol::parse_reply("no"), protocol::Reply::no);
  EXPECT_EQ(protocol::parse_reply("ok"), protocol::Reply::ok);
  for (const char* reply : {"", "YES", "yes ", " no", "y", "yes\r", "okay", "yes\tno"}) {
    EXPECT_FALSE(protocol::parse_reply(reply)) << ::testing::PrintToString(reply);
  }
}

// The reader of a connection, with what the other end sent and then did.
struct Received {
  std::string sent;
  // When false, the writer stays open for the whole case, so a reader that runs out of lines can
  // only time out.
  bool close_after;
  // What successive receive calls must return, ending with the reason no further line came.
  std::vector<std::variant<std::string, LineSocket::Failure>> lines;
};

TEST(LineSocket, ReadsBoundedLinesAndTellsWhyItStopped) {
  using Failure = LineSocket::Failure;
  const std::string full(protocol::max_message - 1, 'x'); // the longest line, LF aside
  // With its line feed, `full` is exactly max_message bytes and passes; one more x is too long.
  // The last case holds no line feed at all, so the limit must also stop a line that never ends.
  const Received cases[] = {
      {"yes\n", true, {"yes", Failure::closed}},
      {"yes\nno\n", false, {"yes", "no", Failure::timed_out}},
      {"ye", true, {Failure::closed}}, // cut off half-way
      {"ye", false, {Failure::timed_out}},
      {full + "\n", true, {full, Failure::closed}},
      {full + "x\n", true, {Failure::too_long}},
      {std::string(100000, 'x'), true, {Failure::too_long}},
  };
  for (const auto& c : cases) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    LineSocket reader{UniqueFd(ends[0])};
    UniqueFd writer(ends[1]);
    // Nothing reads yet, so a blocking send could hang on a full buffer; this one fails the
    // assertion instead.
    ASSERT_EQ(::send(writer.get(), c.sent.data(), c.sent.size(), MSG_DONTWAIT),
              static_cast<ssize_t>(c.sent.size()));
    // Bytes already sent stay readable after the close, so the reader gets its complete lines
    // first and the end after them.
    if (c.close_after) writer.close();
    for (const auto& expected : c.lines) {
      EXPECT_EQ(reader.receive(50ms), expected) << ::testing::PrintToString(c.sent.substr(0, 20));
    }
  }
}

TEST(LineSocket, SendingToAGoneEndFailsWithoutASignal) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  LineSocket socket{UniqueFd(ends[0])};
  ::close(ends[1]);
  EXPECT_FALSE(socket.send("yes\n")); // SIGPIPE would end the test program here
}

} // namespace
} // namespace quorvane
