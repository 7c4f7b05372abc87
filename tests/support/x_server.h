#pragma once

#include <string>
#include <sys/types.h>

namespace quorvane::testing {

// A private X server (Xvfb) for the lifetime of this object, or none when
// Xvfb cannot be started here (the tests that need it then skip).
class XServer {
public:
  XServer();
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  bool running() const { return pid > 0; }
  const std::string& display() const { return display_name; } // ":N"

private:
  pid_t pid = -1;
  std::string display_name;
};

// Runs a shell command with DISPLAY set; returns its standard output.
std::string run_with_display(const XServer& x, const std::string& command);

} // namespace quorvane::testing
