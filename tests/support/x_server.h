#pragma once

#include "support/testbed_tool.h"

#include <string>

namespace quorvane::testing {

// A private X server (testbed/x-server) for the lifetime of this object, or
// none when Xvfb cannot be started here (the tests that need it then skip).
class XServer {
public:
  XServer();

  bool running() const { return !display().empty(); }
  const std::string& display() const { return x_server.ready(); } // ":N"

private:
  TestbedTool x_server;
};

// Runs a shell command with DISPLAY set; returns its standard output.
std::string run_with_display(const XServer& x, const std::string& command);

} // namespace quorvane::testing
