#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quorvane::testing {

// The stand-in platform (tests/standin/standin.py) running in a private
// directory for the lifetime of this object.
class StandinServer {
public:
  explicit StandinServer(const std::string& cert_mode = "good");
  ~StandinServer();
  StandinServer(const StandinServer&) = delete;
  StandinServer& operator=(const StandinServer&) = delete;

  // "https://127.0.0.1:PORT": every service lives there.
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port); }
  std::filesystem::path ca_file() const { return dir / "ca.pem"; }

  // Replaces the scripted replies (endpoint name -> reply) and forgets the
  // requests received so far.
  void script(const nlohmann::json& replies = nlohmann::json::object());
  // The requests received since the last script().
  std::vector<nlohmann::json> requests() const;

private:
  std::filesystem::path dir;
  pid_t pid = -1;
  int port = 0;
};

} // namespace quorvane::testing
