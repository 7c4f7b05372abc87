#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace quorvane::testing {

// One of the tools of testbed/ (the stand-in platform, the X server) for the
// lifetime of this object. Each prints one line, "ready ...", once it serves,
// and stops, cleaning up after itself, on SIGTERM. This starts it and reads
// that line; the tool does the rest.
class TestbedTool {
public:
  // Starts `argv` (argv[0] a path) and waits up to 30 s for its line.
  explicit TestbedTool(const std::vector<std::string>& argv);
  ~TestbedTool();
  TestbedTool(const TestbedTool&) = delete;
  TestbedTool& operator=(const TestbedTool&) = delete;

  // What followed "ready " on its line; empty when it printed none (it has
  // been stopped then).
  const std::string& ready() const { return ready_text; }

private:
  void stop();

  pid_t pid = -1;
  std::string ready_text;
};

} // namespace quorvane::testing
