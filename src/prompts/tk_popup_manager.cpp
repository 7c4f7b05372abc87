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
  const bool yes =
      dialogs->ask(root.get(), title,
                   "Do you wish to install the course OpenAI key?\n\n(times out defaults to YES)",
                   static_cast<unsigned>(timeout) * 1000u) != 0;
  if (!yes) logger.log("Exited without installing the key");
  return yes;
}

void TkPopupManager::notify_success() {
  if (!enabled) return;
  dialogs->notify(root.get(), title, "The OpenAI key has been updated");
}

} // namespace quorvane
