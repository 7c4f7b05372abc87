#pragma once

#include "prompts/dialog_module.h"
#include "prompts/line_socket.h"
#include "util/logger.h"

#include <optional>

namespace quorvane {

// The program's face on the desktop: the install question, which takes Yes
// when nobody answers in time, and the success notice. With dialogs off it
// shows nothing, always agrees, and never touches the window system.
// ("Tk" is for the toolkit it drives, whichever that is: GTK 3 here, behind
// the dialog module.)
class TkPopupManager {
public:
  // With `enabled`, loads the dialog module and opens the window system now,
  // before any request is made; throws std::runtime_error when it cannot.
  TkPopupManager(bool enabled, Logger& logger, int timeout = 120);

  // Asks through the student's session at the other end of `session`
  // instead: this process never loads the toolkit. The session is sent the
  // texts to show and nothing else.
  TkPopupManager(LineSocket session, Logger& logger, int timeout = 120);

  // true to go on and install. A No, or a box closed without an answer, is
  // logged and gives false; so is a session that goes away, answers out of
  // turn, or does not answer well after the time limit.
  bool ask_install();

  // Tells the student that the key was installed; waits for OK (from a
  // session: until it is dismissed or the session goes away).
  void notify_success();

private:
  bool ask_session();

  bool enabled;
  Logger& logger;
  int timeout;
  std::optional<DialogModule> dialogs; // declared before root: outlives it
  DialogModule::Root root;
  std::optional<LineSocket> session;
};

} // namespace quorvane
