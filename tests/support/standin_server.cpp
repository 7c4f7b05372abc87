#include "support/standin_server.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace quorvane::testing {

StandinServer::StandinServer(const std::string& cert_mode) {
  std::string templ = (std::filesystem::temp_directory_path() / "quorvane-standin-XXXXXX").string();
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  dir = templ;

  std::string python = QUORVANE_PYTHON, script = QUORVANE_STANDIN, dir_arg = dir.string();
  std::string mode = cert_mode;
  char* argv[] = {python.data(),
                  script.data(),
                  const_cast<char*>("--dir"),
                  dir_arg.data(),
                  const_cast<char*>("--cert"),
                  mode.data(),
                  nullptr};
  if (posix_spawn(&pid, python.c_str(), nullptr, nullptr, argv, environ) != 0) {
    throw std::runtime_error("cannot start the stand-in platform");
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(dir / "port")) {
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("stand-in did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::ifstream(dir / "port") >> port;
}

StandinServer::~StandinServer() {
  if (pid > 0) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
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
