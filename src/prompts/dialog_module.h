#pragma once

#include "prompts/dialogs_api.h"

#include <filesystem>
#include <memory>
#include <string>

namespace quorvane {

// The dialog module, loaded with dlopen. Loading it maps GTK into the
// process, so only a run with dialogs on does it.
class DialogModule {
public:
  static constexpr const char* file_name = "quorvane-dialogs.so";

  // Loads the module from beside the executable (a build tree) or from
  // ../lib/quorvane under the executable's directory (an installation).
  // Throws std::runtime_error naming what is missing; every failure's
  // message ends with `advice`, what the user can do instead.
  explicit DialogModule(const std::string& advice);
  DialogModule(const std::filesystem::path& file, std::string advice);

  struct RootCloser {
    decltype(&quorvane_dialogs_close) close;
    void operator()(QuorvaneDialogs* dialogs) const { close(dialogs); }
  };
  using Root = std::unique_ptr<QuorvaneDialogs, RootCloser>;

  // Opens the window system; throws when no display can be opened.
  Root open() const;

  decltype(&quorvane_dialogs_ask) ask = nullptr;
  decltype(&quorvane_dialogs_notify) notify = nullptr;

private:
  struct Unloader {
    void operator()(void* handle) const;
  };
  std::string advice;
  std::unique_ptr<void, Unloader> handle;
  decltype(&quorvane_dialogs_open) open_dialogs = nullptr;
  decltype(&quorvane_dialogs_close) close_dialogs = nullptr;
};

} // namespace quorvane
