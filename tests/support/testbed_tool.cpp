/*
 * Spawns a tool with its standard output on a pipe and waits for the line that says it is ready.
 * The constructor does not throw when this fails: it stops the child if there is one and leaves
 * ready_text empty, which callers test for. The destructor and the failure path share stop().
 */
#include "support/testbed_tool.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quorvane::testing {
namespace {

// One line from `fd` without its newline; empty if none is complete by `deadline`.
std::string read_line(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  pollfd readable{fd, POLLIN, 0};
  for (char c;;) {
    // Worked out anew for each byte, so the deadline bounds the whole line. Rounding up makes a
    // remainder of 0.4 ms wait 1 ms instead of counting as expired.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // poll also returns 1 on a hang-up; read then gives 0, and the unfinished line is dropped.
    if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) != 1 ||
        read(fd, &c, 1) != 1)
      return {};
    if (c == '\n') return line;
    line += c;
  }
}

} // namespace

TestbedTool::TestbedTool(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  std::vector<char*> args;
  for (const auto& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate does not inherit close-on-exec, so the tool keeps its standard output while both
  // original pipe ends close at exec.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]); // so that the tool's end reads as end of file

  const std::string line =
      pid > 0 ? read_line(fds[0], std::chrono::steady_clock::now() + std::chrono::seconds(30)) : "";
  close(fds[0]);
  if (line.starts_with("ready "))
    ready_text = line.substr(6);
  else
    stop();
}

TestbedTool::~TestbedTool() { stop(); }

void TestbedTool::stop() {
  if (pid > 0) {
    kill(pid, SIGTERM);
    // Waits until the tool has finished cleaning up, and leaves no zombie behind.
    waitpid(pid, nullptr, 0);
    // Makes a second call do nothing, as when the destructor follows a failed start.
    pid = -1;
  }
}

} // namespace quorvane::testing
