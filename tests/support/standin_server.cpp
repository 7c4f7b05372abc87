#include "support/standin_server.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quorvane::testing {

StandinServer::StandinServer(const std::string& cert_mode)
    : standin({QUORVANE_PYTHON, QUORVANE_STANDIN, "--cert", cert_mode}) {
  // "ready BASE DIR", DIR last as it may hold spaces.
  std::istringstream ready(standin.ready());
  // Stays empty when ready() is empty, because both reads below then fail.
  std::string directory;
  ready >> base_url >> std::ws;
  std::getline(ready, directory);
  if (directory.empty()) throw std::runtime_error("the stand-in platform did not start");
  dir = directory;
}

void StandinServer::script(const nlohmann::json& replies) {
  std::filesystem::remove(dir / "requests.jsonl");
  std::ofstream(dir / "script.json.tmp") << replies.dump();
  // The rename swaps the script in one step, so a reader finds the old replies or the new ones,
  // never half a file. The temporary stream above has been flushed and closed by then.
  std::filesystem::rename(dir / "script.json.tmp", dir / "script.json");
}

std::vector<nlohmann::json> StandinServer::requests() const {
  std::vector<nlohmann::json> received;
  // Without a file, as right after script(), the loop does not run and the list is empty.
  std::ifstream in(dir / "requests.jsonl");
  for (std::string line; std::getline(in, line);)
    received.push_back(nlohmann::json::parse(line));
  return received;
}

} // namespace quorvane::testing
