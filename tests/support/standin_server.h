#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quorvane::testing {

// The stand-in platform (tests/standin/standin.py) for the lifetime of this
// object. The script does the work: this starts it, reads its "ready" line
// and sends it SIGTERM at the end.
class StandinServer {
public:
  explicit StandinServer(const std::string& cert_mode = "good");
  ~StandinServer();
  StandinServer(const StandinServer&) = delete;
  StandinServer& operator=(const StandinServer&) = delete;

  // "https://127.0.0.1:PORT": every service lives there.
  const std::string& base() const { return base_url; }
  std::filesystem::path ca_file() const { return dir / "ca.pem"; }

  // Replaces the scripted replies (endpoint name -> reply) and forgets the
  // requests received so far.
  void script(const nlohmann::json& replies = nlohmann::json::object());
  // The requests received since the last script().
  std::vector<nlohmann::json> requests() const;

private:
  void stop();

  pid_t pid = -1;
  std::string base_url;
  std::filesystem::path dir;
};

} // namespace quorvane::testing
