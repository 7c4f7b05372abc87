#include "prompts/session_asker.h"

#include "prompts/prompt_protocol.h"

#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace quorvane {
namespace {

using namespace std::chrono_literals;
namespace protocol = prompt_protocol;

constexpr const char* advice = "--ask must run in the student's desktop session";
constexpr const char* title = "OpenAI Key";
constexpr const char* not_installed = "No OpenAI key was installed at this login: ";

[[noreturn]] void out_of_turn() {
  throw std::runtime_error("the login run sent a message out of turn");
}

// What the run sent, once the connection is known not to be closed.
protocol::ToSession parse(const LineSocket::Received& received) {
  if (std::holds_alternative<LineSocket::Failure>(received)) {
    throw std::runtime_error("the login run sent a message that is too long");
  }
  auto message = protocol::parse_to_session(std::get<std::string>(received));
  if (!message) throw std::runtime_error("the login run sent a message that cannot be read");
  return std::move(*message);
}

bool closed(const LineSocket::Received& received) {
  const auto* failure = std::get_if<LineSocket::Failure>(&received);
  return failure && *failure == LineSocket::Failure::closed;
}

DialogModule::Root open_display(const DialogModule& dialogs) {
  // Without a display nothing could be shown: do not start a run for it.
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
    throw std::runtime_error(std::string("no display to ask the student on; ") + advice);
  }
  return dialogs.open();
}

} // namespace

SessionAsker::SessionAsker(std::string socket_path_)
    : socket_path(std::move(socket_path_)), dialogs(advice), root(open_display(dialogs)) {}

std::pair<LineSocket, LineSocket::Received> SessionAsker::reach_run() const {
  const auto give_up = std::chrono::steady_clock::now() + retry_for;
  for (auto pause = 250ms;; pause *= 2) {
    auto run = LineSocket::connect_to(socket_path);
    // No limit here: the run bounds its own time.
    auto first = run.receive();
    if (!closed(first)) return {std::move(run), std::move(first)};
    if (std::chrono::steady_clock::now() + pause > give_up) {
      throw std::runtime_error("no login run answered at " + socket_path + " (tried for " +
                               std::to_string(retry_for.count()) + " s)");
    }
    std::this_thread::sleep_for(pause);
  }
}

SessionAsker::Ending SessionAsker::tell(Ending::Kind kind, const std::string& reason) {
  // The run has ended: the box waits for the student alone.
  dialogs.notify(root.get(), title, (not_installed + reason).c_str(), -1);
  return {kind, reason};
}

SessionAsker::Ending SessionAsker::answer_until_done() {
  auto [run, first] = reach_run();
  const auto opening = parse(first);
  if (const auto* refusal = std::get_if<protocol::Refusal>(&opening)) {
    return tell(Ending::Kind::refused, refusal->reason);
  }
  if (!std::holds_alternative<protocol::Started>(opening)) out_of_turn();

  bool asked = false;
  for (;;) {
    const auto received = run.receive();
    if (closed(received)) {
      if (!asked) throw std::runtime_error("the login run ended without asking");
      return {Ending::Kind::asked, ""};
    }
    const auto message = parse(received);
    if (run.has_pending()) out_of_turn();
    if (const auto* failure = std::get_if<protocol::Failure>(&message)) {
      return tell(Ending::Kind::failed, failure->reason);
    }

    int shown = QUORVANE_DIALOGS_GONE;
    auto reply = protocol::Reply::no;
    if (const auto* question = std::get_if<protocol::Question>(&message)) {
      asked = true;
      shown = dialogs.ask(root.get(), question->title.c_str(), question->text.c_str(),
                          question->seconds * 1000u, run.fd());
      reply = shown == QUORVANE_DIALOGS_YES ? protocol::Reply::yes : protocol::Reply::no;
    } else if (const auto* notice = std::get_if<protocol::Notice>(&message); notice && asked) {
      shown = dialogs.notify(root.get(), notice->title.c_str(), notice->text.c_str(), run.fd());
      reply = protocol::Reply::ok;
    } else {
      out_of_turn(); // a second start, a refusal late, or a notice before the question
    }
    if (shown == QUORVANE_DIALOGS_GONE) {
      // The box was closed because the run spoke or went away: it may end
      // without the key even then (a stop request, a failure after the Yes).
      const auto spoke = run.receive(std::chrono::milliseconds(0));
      if (closed(spoke)) return {Ending::Kind::asked, ""};
      const auto late = parse(spoke);
      if (const auto* failure = std::get_if<protocol::Failure>(&late)) {
        return tell(Ending::Kind::failed, failure->reason);
      }
      out_of_turn();
    }
    if (!run.send(protocol::encode(reply))) return {Ending::Kind::asked, ""}; // the run has ended
  }
}

} // namespace quorvane
