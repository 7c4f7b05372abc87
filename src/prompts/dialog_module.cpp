/*
 * Loads the dialog library at run time and exposes its C functions as pointers. Construction finds
 * the file, maps it and resolves all four symbols or throws, so an existing object is ready for
 * use. open() then returns a Root that closes itself through the module's own function.
 */
#include "prompts/dialog_module.h"

#include <dlfcn.h>
#include <stdexcept>
#include <string>

namespace quorvane {
namespace {

std::filesystem::path locate_module(const std::string& advice) {
  // Resolved through the link, so the working directory does not matter: a program in /usr/bin
  // looks there, then in /usr/lib/quorvane.
  const auto exe_dir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  const std::filesystem::path candidates[] = {
      exe_dir / DialogModule::file_name,
      exe_dir.parent_path() / "lib" / "quorvane" / DialogModule::file_name,
  };
  for (const auto& candidate : candidates) {
    if (std::filesystem::exists(candidate)) return candidate;
  }
  throw std::runtime_error("cannot find the dialog module " + candidates[1].string() + "; " +
                           advice);
}

template <typename Function>
Function symbol(void* handle, const char* name, const std::string& advice) {
  void* found = dlsym(handle, name);
  if (!found) {
    throw std::runtime_error(std::string("the dialog module lacks ") + name + "; " + advice);
  }
  // The cast checks nothing: Function must match the module's real signature.
  return reinterpret_cast<Function>(found);
}

} // namespace

// The code stays mapped after this (RTLD_NODELETE), so the close pointer a Root carries remains
// callable.
void DialogModule::Unloader::operator()(void* h) const { dlclose(h); }

DialogModule::DialogModule(const std::string& advice_)
    : DialogModule(locate_module(advice_), advice_) {}

DialogModule::DialogModule(const std::filesystem::path& file, std::string advice_)
    : advice(std::move(advice_)) {
  // GTK cannot be unloaded safely once started: keep it mapped until exit.
  handle.reset(dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE));
  if (!handle) {
    throw std::runtime_error("cannot load the dialog module " + file.string() + ": " + dlerror() +
                             "; " + advice);
  }
  // A throw from here on still releases the handle, already owned by its member.
  open_dialogs = symbol<decltype(open_dialogs)>(handle.get(), "quorvane_dialogs_open", advice);
  close_dialogs = symbol<decltype(close_dialogs)>(handle.get(), "quorvane_dialogs_close", advice);
  ask = symbol<decltype(ask)>(handle.get(), "quorvane_dialogs_ask", advice);
  notify = symbol<decltype(notify)>(handle.get(), "quorvane_dialogs_notify", advice);
}

DialogModule::Root DialogModule::open() const {
  // On null the deleter is not run, so a failed open closes nothing.
  Root root(open_dialogs(), RootCloser{close_dialogs});
  if (!root) throw std::runtime_error("cannot open the display; " + advice);
  return root;
}

} // namespace quorvane
