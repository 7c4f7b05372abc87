/*
 * Starts the X server through TestbedTool and runs shell commands against its display, collecting
 * what they print.
 */
#include "support/x_server.h"

#include <array>
#include <cstdio>
#include <memory>

namespace quorvane::testing {

XServer::XServer() : x_server({QUORVANE_PYTHON, QUORVANE_X_SERVER}) {}

std::string run_with_display(const XServer& x, const std::string& command) {
  const std::string line = "DISPLAY=" + x.display() + " " + command;
  // If popen fails, the pointer is null: the loop is skipped, pclose is not called and the result
  // is "".
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(line.c_str(), "r"), pclose);
  std::string out;
  std::array<char, 256> buffer;
  while (pipe && fgets(buffer.data(), buffer.size(), pipe.get()))
    out += buffer.data();
  return out;
}

} // namespace quorvane::testing
