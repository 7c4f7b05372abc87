#include "support/standin_server.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quorvane::testing {
namespace {

class Fd {
public:
  explicit Fd(int descriptor) : fd(descriptor) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd; }
  void reset() {
    if (fd >= 0) close(fd);
    fd = -1;
  }

private:
  int fd;
};

// One line from `fd` without its newline; empty if none is complete by `deadline`.
std::string read_line(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  pollfd readable{fd, POLLIN, 0};
  for (char c;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) != 1 ||
        read(fd, &c, 1) != 1)
      return {};
    if (c == '\n') return line;
    line += c;
  }
}

} // namespace

StandinServer::StandinServer(const std::string& cert_mode) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe for the stand-in");
  Fd from_standin(fds[0]), to_parent(fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_parent.get(), STDOUT_FILENO);
  std::string python = QUORVANE_PYTHON, script = QUORVANE_STANDIN, mode = cert_mode;
  char* argv[] = {python.data(), script.data(), const_cast<char*>("--cert"), mode.data(), nullptr};
  const bool spawned = posix_spawn(&pid, python.c_str(), &actions, nullptr, argv, environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  if (!spawned) {
    pid = -1;
    throw std::runtime_error("cannot start the stand-in platform");
  }
  to_parent.reset(); // so that the stand-in's end reads as end of file

  // "ready BASE DIR", DIR last as it may hold spaces.
  std::istringstream ready(
      read_line(from_standin.get(), std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  std::string word, directory;
  ready >> word >> base_url >> std::ws;
  std::getline(ready, directory);
  if (word != "ready" || directory.empty()) {
    stop();
    throw std::runtime_error("the stand-in platform did not start");
  }
  dir = directory;
}

StandinServer::~StandinServer() { stop(); }

void StandinServer::stop() {
  if (pid > 0) {
    kill(pid, SIGTERM); // it removes its directory on the way out
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
}

void StandinServer::script(const nlohmann::json& replies) {
  std::filesystem::remove(dir / "requests.jsonl");
  std::ofstream(dir / "script.json.tmp") << replies.dump();
  std::filesystem::rename(dir / "script.json.tmp", dir / "script.json");
}

std::vector<nlohmann::json> StandinServer::requests() const {
  std::vector<nlohmann::json> received;
  std::ifstream in(dir / "requests.jsonl");
  for (std::string line; std::getline(in, line);)
    received.push_back(nlohmann::json::parse(line));
  return received;
}

} // namespace quorvane::testing
