/*
 * Maps each kind of login trouble to a fixed text that tells the student to log in again or ask
 * the instructor.
 */
#include "run/login_notice.h"

namespace quorvane::login_notice {

std::string failure(LoginTrouble trouble) {
  switch (trouble) {
  case LoginTrouble::platform_unreachable:
    return "the course platform could not be reached. Log in again later to try again.";
  case LoginTrouble::no_key_yet:
    return "the course has no key for this VM yet. Ask your instructor.";
  case LoginTrouble::not_set_up:
    return "this VM is not set up to get the key. Ask your instructor.";
  case LoginTrouble::stopped:
    return "the installation was stopped before it finished. Log in again later to try again.";
  // Breaks out to the last return, which also catches a value outside the enumerators.
  case LoginTrouble::other:
    break;
  }
  return "something went wrong on this VM. Ask your instructor.";
}

} // namespace quorvane::login_notice
