#pragma once

#include "prompts/dialog_module.h"
#include "prompts/line_socket.h"

#include <string>

namespace quorvane {

// The student's side of the login set-up: started in the student's desktop
// session, it shows what the root run asks (the install question, the
// notice) and sends the answers back. It learns the texts it shows and
// nothing else: no key, no token, no settings.
class SessionAsker {
public:
  // Connects to the login run at `socket_path` first (so that the run starts
  // its requests), then opens the window system. Throws std::runtime_error
  // when there is no display or no run to connect to.
  explicit SessionAsker(const std::string& socket_path);

  // Shows each box the run asks for and answers it, until the run ends. A
  // box still open when the run goes away is closed. Throws
  // std::runtime_error when the run refuses this user or sends anything but
  // the messages it may send.
  void answer_until_done();

private:
  LineSocket run;
  DialogModule dialogs;
  DialogModule::Root root;
};

} // namespace quorvane
