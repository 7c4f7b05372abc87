// What comes over the login socket is the other side's to choose: the root
// run's reader must never return more than one bounded line at a time, and
// only the exact answers may count as answers. Messages to the session must
// read back as they were sent.
#include "check.h"
#include "prompts/line_socket.h"
#include "prompts/prompt_protocol.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/socket.h>

using namespace quorvane;
namespace protocol = prompt_protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return 0;
  LineSocket reader{UniqueFd(ends[0])};
  {
    UniqueFd writer(ends[1]);
    // What does not fit in the socket's buffer at once is simply not sent.
    (void)::send(writer.get(), data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  for (;;) {
    const auto received = reader.receive(std::chrono::milliseconds(0));
    const auto* line = std::get_if<std::string>(&received);
    if (!line) break;
    CHECK(line->size() < protocol::max_message, "a line longer than a message");
    CHECK(line->find('\n') == std::string::npos, "a line feed inside a line");
    if (const auto reply = protocol::parse_reply(*line)) {
      CHECK(protocol::encode(*reply) == *line + "\n", "an answer that is not an exact answer");
    }
    if (const auto message = protocol::parse_to_session(*line)) {
      CHECK(protocol::encode(*message) == *line + "\n", "a message that does not read back");
    }
  }
  return 0;
}
