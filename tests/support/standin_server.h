#pragma once

#include "support/testbed_tool.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace quorvane::testing {

// The stand-in platform (testbed/standin.py) for the lifetime of this object.
class StandinServer {
public:
  explicit StandinServer(const std::string& cert_mode = "good");

  // "https://127.0.0.1:PORT": every service lives there.
  const std::string& base() const { return base_url; }
  std::filesystem::path ca_file() const { return dir / "ca.pem"; }

  // Replaces the scripted replies (endpoint name -> reply) and forgets the
  // requests received so far.
  void script(const nlohmann::json& replies = nlohmann::json::object());
  // The requests received since the last script().
  std::vector<nlohmann::json> requests() const;

private:
  TestbedTool standin;
  std::string base_url;
  std::filesystem::path dir;
};

} // namespace quorvane::testing
