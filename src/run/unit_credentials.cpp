/*
 * Reads a unit's two credential files into one result, or into a sentence saying why they cannot
 * be used. Each file goes through trusted_file::open, a size-limited read and the trimming of a
 * line feed. A missing file leaves its field empty; other failures are noted, and the first one
 * noted is returned in place of the credentials.
 */
#include "run/unit_credentials.h"

#include "util/fd_io.h"

#include <cerrno>
#include <fcntl.h>

namespace quorvane {

std::variant<UnitCredentials, std::string>
UnitCredentials::read(const std::optional<std::filesystem::path>& directory,
                      trusted_file::Rule rule) {
  UnitCredentials credentials;
  if (!directory) return credentials;
  // Any failure but ENOENT is left for the reads below to meet.
  if (const UniqueFd there(::open(directory->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      !there && errno == ENOENT) {
    credentials.not_there_yet = true;
    return credentials;
  }
  std::string error; // the first credential found wrong
  auto read_one = [&](const char* name) -> std::optional<std::string> {
    const auto file = *directory / name;
    // Keeps the first reason, so client_id's is the one told when both fail.
    auto fail = [&](const std::string& why) {
      if (error.empty()) error = "credential " + file.string() + " " + why;
      return std::nullopt;
    };
    auto opened = trusted_file::open(file, rule);
    if (const auto* refusal = std::get_if<trusted_file::Refusal>(&opened)) {
      return refusal->missing ? std::nullopt : fail(refusal->why);
    }
    std::string value;
    const auto failed = fd_io::read_whole(std::get<UniqueFd>(opened).get(), value, max_size);
    if (failed == std::errc::file_too_large)
      return fail("is over " + std::to_string(max_size) + " bytes");
    if (failed) return fail("cannot be read: " + failed.message());
    // One line feed goes, no more: a file holding just "\n" becomes empty and is refused.
    if (value.ends_with('\n')) value.pop_back();
    if (value.empty()) return fail("is empty");
    return value;
  };
  credentials.client_id = read_one(client_id_name);
  credentials.client_secret = read_one(client_secret_name);
  if (!error.empty()) return error;
  return credentials;
}

} // namespace quorvane
