#pragma once

#include "prompts/dialog_module.h"
#include "prompts/line_socket.h"
#include "prompts/prompt_protocol.h"
#include "util/logger.h"

#include <chrono>
#include <optional>

namespace quorvane {

// The program's face on the desktop: the install question, which takes Yes
// when nobody answers in time, and the success notice. With dialogs off it
// shows nothing, always agrees, and never touches the window system.
// ("Tk" is for the toolkit it drives, whichever that is: GTK 3 here, behind
// the dialog module.)
class TkPopupManager {
public:
  static constexpr int default_timeout = prompt_protocol::question_time.count();
  // A session answers Yes itself when the time runs out; past this margin it
  // is not answering at all.
  static constexpr std::chrono::seconds answer_margin{30};
  // The notice has no time limit for the student, but a run does not wait on
  // a session for ever.
  static constexpr std::chrono::seconds notice_wait{600};

  // With `enabled`, loads the dialog module and opens the window system now,
  // before any request is made; throws std::runtime_error when it cannot.
  TkPopupManager(bool enabled, Logger& logger, int timeout = default_timeout);

  // Asks through the student's session at the other end of `session`
  // instead: this process never loads the toolkit. The session is sent the
  // texts to show and nothing else.
  TkPopupManager(LineSocket session, Logger& logger, int timeout = default_timeout);

  // true to go on and install. A No, or a box closed without an answer, is
  // logged and gives false; so is a session that goes away, answers out of
  // turn, or does not answer well after the time limit. A stop request
  // (SIGTERM, SIGINT, SIGHUP) while the question is shown closes it and
  // throws stop_wait::StopRequested.
  bool ask_install();

  // After a false from ask_install: the session gave no answer (it went
  // away, said something else, or nothing in time), as against a No.
  bool session_gave_no_answer() const { return no_answer; }

  // Tells the student that the key was installed; waits for OK (from a
  // session: until it is dismissed or the session goes away); a stop request
  // closes it and throws as for the question.
  void notify_success();

private:
  bool ask_session();

  bool enabled;
  Logger& logger;
  int timeout;
  std::optional<DialogModule> dialogs; // declared before root: outlives it
  DialogModule::Root root;
  std::optional<LineSocket> session;
  bool no_answer = false;
};

} // namespace quorvane
