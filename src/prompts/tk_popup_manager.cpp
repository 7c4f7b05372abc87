#include "prompts/tk_popup_manager.h"

#include "prompts/prompt_protocol.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
namespace protocol = prompt_protocol;

constexpr const char* title = "OpenAI Key";
constexpr const char* question =
    "Do you wish to install the course OpenAI key?\n\n(times out defaults to YES)";
constexpr const char* notice = "The OpenAI key has been updated";

// The session answers Yes itself when the time runs out; past this margin it
// is not answering at all.
constexpr auto answer_margin = 30s;
// The notice has no time limit for the student, but a run does not wait on
// a session for ever.
constexpr auto notice_wait = 10min;

} // namespace

TkPopupManager::TkPopupManager(bool enabled_, Logger& logger_, int timeout_)
    : enabled(enabled_), logger(logger_), timeout(timeout_) {
  if (enabled) {
    dialogs.emplace();
    root = dialogs->open();
  }
}

TkPopupManager::TkPopupManager(LineSocket session_, Logger& logger_, int timeout_)
    : enabled(true), logger(logger_), timeout(timeout_), session(std::move(session_)) {}

bool TkPopupManager::ask_install() {
  if (!enabled) return true;
  if (session) return ask_session();
  const bool yes = dialogs->ask(root.get(), title, question, static_cast<unsigned>(timeout) * 1000u,
                                -1) == QUORVANE_DIALOGS_YES;
  if (!yes) logger.log("Exited without installing the key");
  return yes;
}

bool TkPopupManager::ask_session() {
  const auto seconds = static_cast<unsigned>(timeout);
  if (!session->send(protocol::encode(protocol::Question{seconds, title, question}))) {
    logger.log("The student's session went away before the question; the key was not installed");
    return false;
  }
  const auto received = session->receive(std::chrono::seconds(seconds) + answer_margin);
  std::optional<protocol::Reply> reply;
  const char* why = "sent what is not an answer"; // also a line too long
  if (const auto* line = std::get_if<std::string>(&received)) {
    reply = protocol::parse_reply(*line);
  } else if (std::get<LineSocket::Failure>(received) == LineSocket::Failure::closed) {
    why = "went away before answering";
  } else if (std::get<LineSocket::Failure>(received) == LineSocket::Failure::timed_out) {
    why = "did not answer";
  }
  if (reply == protocol::Reply::yes) return true;
  if (reply == protocol::Reply::no) {
    logger.log("Exited without installing the key");
  } else {
    logger.log(std::string("The student's session ") + why + "; the key was not installed");
  }
  return false;
}

void TkPopupManager::notify_success() {
  if (!enabled) return;
  if (session) {
    // Whatever comes back (OK, or the session gone), the notice is done.
    if (session->send(protocol::encode(protocol::Notice{title, notice}))) {
      session->receive(notice_wait);
    }
    return;
  }
  dialogs->notify(root.get(), title, notice, -1);
}

} // namespace quorvane
