#include "prompts/tk_popup_manager.h"

#include "prompts/prompt_protocol.h"
#include "util/deferred_signals.h"

#include <cstring>
#include <string>

namespace quorvane {
namespace {

namespace protocol = prompt_protocol;

constexpr const char* title = "OpenAI Key";
constexpr const char* question =
    "Do you wish to install the course OpenAI key?\n\n(times out defaults to YES)";
constexpr const char* notice = "The OpenAI key has been updated";

// The log's line for a stop request held back during a wait on the session.
std::string stopped_line(int signal, const char* during) {
  return std::string("Stopped by SIG") + ::sigabbrev_np(signal) + " while " + during;
}

// The stop request that ended a wait on the session, if one did.
std::optional<int> stopped(const LineSocket::Received& received, const DeferredSignals& stops) {
  const auto* failure = std::get_if<LineSocket::Failure>(&received);
  if (!failure || *failure != LineSocket::Failure::stopped) return std::nullopt;
  return stops.held_back();
}

} // namespace

TkPopupManager::TkPopupManager(bool enabled_, Logger& logger_, int timeout_)
    : enabled(enabled_), logger(logger_), timeout(timeout_) {
  if (enabled) {
    dialogs.emplace("run with -s for a silent install");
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
  // Until the answer is in: a stop request ends the wait, is logged, and
  // takes effect when this scope ends, before anything is written.
  DeferredSignals stops;
  if (!session->send(protocol::encode(protocol::Question{seconds, title, question}))) {
    logger.log("The student's session went away before the question; the key was not installed");
    no_answer = true;
    return false;
  }
  const auto received = session->receive(std::chrono::seconds(seconds) + answer_margin, stops.fd());
  if (const auto signal = stopped(received, stops)) {
    logger.log(stopped_line(*signal, "the question was shown; the key was not installed"));
    return false;
  }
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
    no_answer = true;
  }
  return false;
}

void TkPopupManager::notify_success() {
  if (!enabled) return;
  if (session) {
    DeferredSignals stops;
    // Whatever comes back (OK, or the session gone), the notice is done.
    if (!session->send(protocol::encode(protocol::Notice{title, notice}))) return;
    if (const auto signal = stopped(session->receive(notice_wait, stops.fd()), stops)) {
      logger.log(stopped_line(*signal, "the notice was shown; the files are as logged above"));
    }
    return;
  }
  dialogs->notify(root.get(), title, notice, -1);
}

} // namespace quorvane
