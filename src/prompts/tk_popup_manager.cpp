#include "prompts/tk_popup_manager.h"

namespace quorvane {
namespace {

constexpr const char* title = "OpenAI Key";

} // namespace

TkPopupManager::TkPopupManager(bool enabled_, Logger& logger_, int timeout_)
    : enabled(enabled_), logger(logger_), timeout(timeout_) {
  if (enabled) {
    dialogs.emplace();
    root = dialogs->open();
  }
}

bool TkPopupManager::ask_install() {
  if (!enabled) return true;
  answer = Answer::unanswered;
  const int clicked_yes =
      dialogs->ask(root.get(), title,
                   "Do you wish to install the course OpenAI key?\n\n(times out defaults to YES)",
                   static_cast<unsigned>(timeout) * 1000u, &TkPopupManager::default_yes, this);
  if (answer == Answer::unanswered) answer = clicked_yes ? Answer::yes : Answer::no;
  if (answer == Answer::no) {
    logger.log("Exited without installing the key");
    return false;
  }
  return true;
}

void TkPopupManager::notify_success() {
  if (!enabled) return;
  dialogs->notify(root.get(), title, "The OpenAI key has been updated");
}

// The question's timer: Yes, unless the student has answered already.
void TkPopupManager::default_yes(QuorvaneQuestion* box, void* self_) {
  auto* self = static_cast<TkPopupManager*>(self_);
  if (self->answer != Answer::unanswered) return;
  self->answer = Answer::yes;
  self->dialogs->answer_yes(box);
}

} // namespace quorvane
