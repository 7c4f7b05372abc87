#pragma once

#include "prompts/dialog_module.h"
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

  // true to go on and install. A No, or a box closed without an answer, is
  // logged and gives false.
  bool ask_install();

  // Tells the student that the key was installed; waits for OK.
  void notify_success();

private:
  bool enabled;
  Logger& logger;
  int timeout;
  std::optional<DialogModule> dialogs; // declared before root: outlives it
  DialogModule::Root root;
};

} // namespace quorvane
