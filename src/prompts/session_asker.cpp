#include "prompts/session_asker.h"

#include "prompts/prompt_protocol.h"

#include <cstdlib>
#include <stdexcept>

namespace quorvane {
namespace {

namespace protocol = prompt_protocol;

LineSocket connect_with_display(const std::string& socket_path) {
  // Without a display nothing could be shown: do not start a run for it.
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
    throw std::runtime_error("no display to ask the student on");
  }
  return LineSocket::connect_to(socket_path);
}

[[noreturn]] void out_of_turn() {
  throw std::runtime_error("the login run sent a message out of turn");
}

} // namespace

SessionAsker::SessionAsker(const std::string& socket_path)
    : run(connect_with_display(socket_path)), root(dialogs.open()) {}

void SessionAsker::answer_until_done() {
  for (;;) {
    // No limit here: the run bounds its own time.
    const auto received = run.receive();
    if (const auto* failure = std::get_if<LineSocket::Failure>(&received)) {
      if (*failure == LineSocket::Failure::closed) return; // the run has ended
      throw std::runtime_error("the login run sent a message that is too long");
    }
    const auto message = protocol::parse_to_session(std::get<std::string>(received));
    if (!message) throw std::runtime_error("the login run sent a message that cannot be read");
    if (run.has_pending()) out_of_turn();

    int shown;
    protocol::Reply reply;
    if (const auto* refusal = std::get_if<protocol::Refusal>(&*message)) {
      throw std::runtime_error("the login run refused: " + refusal->reason);
    } else if (const auto* question = std::get_if<protocol::Question>(&*message)) {
      shown = dialogs.ask(root.get(), question->title.c_str(), question->text.c_str(),
                          question->seconds * 1000u, run.fd());
      reply = shown == QUORVANE_DIALOGS_YES ? protocol::Reply::yes : protocol::Reply::no;
    } else {
      const auto& notice = std::get<protocol::Notice>(*message);
      shown = dialogs.notify(root.get(), notice.title.c_str(), notice.text.c_str(), run.fd());
      reply = protocol::Reply::ok;
    }
    if (shown == QUORVANE_DIALOGS_GONE) {
      // The box was closed because the run spoke or went away.
      const auto after = run.receive(std::chrono::milliseconds(0));
      const auto* failure = std::get_if<LineSocket::Failure>(&after);
      if (failure && *failure == LineSocket::Failure::closed) return;
      out_of_turn();
    }
    if (!run.send(protocol::encode(reply))) return; // the run has ended
  }
}

} // namespace quorvane
