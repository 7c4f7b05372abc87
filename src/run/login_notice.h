#pragma once

#include <string>

namespace quorvane {

// Why a login run ended without the key, in the kinds a student can act on.
enum class LoginTrouble {
  platform_unreachable, // no reply, or a busy or failing platform after the retries
  no_key_yet,           // the platform answered, but gave this VM no key
  not_set_up,           // the settings cannot be used: only an admin can mend that
  stopped,              // the run was stopped (a shutdown, its unit's time limit)
  other,                // an unexpected failure on the VM
};

// What the student's box says when a login run installed no key.
namespace login_notice {

// The kind of trouble and the next step, in one line, without uids or the
// log's words; it promises another try only where one will come.
std::string failure(LoginTrouble trouble);

} // namespace login_notice
} // namespace quorvane
