#pragma once

#include "prompts/dialog_module.h"
#include "prompts/line_socket.h"

#include <chrono>
#include <optional>
#include <string>

namespace quorvane {

// The student's side of the login set-up: started in the student's desktop
// session, it shows what the root run asks (the install question, the
// notice) and sends the answers back. It learns the texts it shows and
// nothing else: no key, no token, no settings.
class SessionAsker {
public:
  // A connection that closes before the run says anything was closed by
  // systemd (the slot was busy), not by a run: it is tried again this long.
  static constexpr std::chrono::seconds retry_for{10};

  // Opens the window system first, so that nothing is started for a session
  // that could not show a box. Throws std::runtime_error, with advice for the
  // login set-up, when it cannot.
  explicit SessionAsker(std::string socket_path);

  // How the login run ended for this session.
  struct Ending {
    enum class Kind {
      asked,   // the run asked, and the student answered (or the run went away)
      refused, // the run would not start for this user
      failed,  // the run ended without installing the key
    } kind;
    std::string reason; // the run's, for refused and failed
  };

  // Connects to the login run at the socket and shows each box the run asks
  // for, until the run ends; a box still open when the run goes away is
  // closed. A refusal or a failure is shown in a box before this returns.
  // Throws std::runtime_error when no run answered, the run ended without
  // saying why, or it sent anything but the messages it may send.
  Ending answer_until_done();

private:
  // Shows why nothing was installed, and says so to the caller.
  Ending tell(Ending::Kind kind, const std::string& reason);

  // A connection that a run has taken, and its first message.
  std::pair<LineSocket, LineSocket::Received> reach_run() const;

  std::string socket_path;
  DialogModule dialogs;
  DialogModule::Root root;
};

} // namespace quorvane
