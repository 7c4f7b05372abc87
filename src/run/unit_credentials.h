#pragma once

#include "run/trusted_file.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace quorvane {

// The client's credentials as systemd hands them to a unit (LoadCredential=,
// LoadCredentialEncrypted=, SetCredentialEncrypted=): files named client_id
// and client_secret in $CREDENTIALS_DIRECTORY, which only the unit's user can
// read, unlike its environment.
struct UnitCredentials {
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
  // $CREDENTIALS_DIRECTORY names a directory that is not there: systemd sets
  // it up only after a unit's ExecCondition=, so `--ready` cannot tell which
  // credentials the run will have (252 names the directory early, 257 sets
  // no variable: Settings::load counts a unit's process without one too).
  bool not_there_yet = false;

  static constexpr const char* client_id_name = "client_id";
  static constexpr const char* client_secret_name = "client_secret";
  // Far past any client id or secret.
  static constexpr std::size_t max_size = 4096;

  // Those in `directory` (nothing: the unit was given none), each read as
  // bytes with its final line feed dropped; one that is not there is none,
  // and so are both when the directory is not there (not_there_yet).
  // Or why they cannot be used, naming the file but never a value: empty,
  // over max_size, not a regular file, or not to be trusted under `rule`.
  static std::variant<UnitCredentials, std::string>
  read(const std::optional<std::filesystem::path>& directory, trusted_file::Rule rule);
};

} // namespace quorvane
