#include "prompts/tk_popup_manager.h"

#include "prompts/prompt_protocol.h"
#include "util/deferred_signals.h"
#include "util/stop_wait.h"

#include <cstring>
#include <string>

namespace quorvane {
namespace {

namespace protocol = prompt_protocol;

constexpr const char* title = "OpenAI Key";
constexpr const char* question =
    "Do you wish to install the course OpenAI key?\n\n(times out defaults to YES)";
constexpr const char* notice = "The OpenAI key has been updated";
// What the log says after "Stopped by SIGTERM " when a stop request closes a box.
constexpr const char* question_stopped = "while the question was shown; the key was not installed";
constexpr const char* notice_stopped = "while the notice was shown; the files are as logged above";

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
  // A stop request closes the box: the run says how it ended, then ends.
  DeferredSignals stops;
  const bool yes = dialogs->ask(root.get(), title, question, static_cast<unsigned>(timeout) * 1000u,
                                stops.fd()) == QUORVANE_DIALOGS_YES;
  stop_wait::stop_if_requested(question_stopped);
  if (!yes) logger.log("Exited without installing the key");
  return yes;
}

bool TkPopupManager::ask_session() {
  const auto seconds = static_cast<unsigned>(timeout);
  // Until the answer is in: a stop request ends the wait, before anything is
  // written, and the run records how it ended.
  DeferredSignals stops;
  if (!session->send(protocol::encode(protocol::Question{seconds, title, question}))) {
    logger.log("The student's session went away before the question; the key was not installed");
    no_answer = true;
    return false;
  }
  const auto received = session->receive(std::chrono::seconds(seconds) + answer_margin, stops.fd());
  if (const auto signal = stopped(received, stops)) {
    throw stop_wait::StopRequested(*signal, question_stopped);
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
      throw stop_wait::StopRequested(*signal, notice_stopped);
    }
    return;
  }
  DeferredSignals stops;
  dialogs->notify(root.get(), title, notice, stops.fd());
  stop_wait::stop_if_requested(notice_stopped);
}

} // namespace quorvane
