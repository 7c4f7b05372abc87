#pragma once

#include "util/unique_fd.h"

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <variant>

// The files a run trusts with its secret and its peers: the settings file,
// ca_file and the unit's credentials. Whoever may write one of them chooses
// where root's signed requests and the client secret go.
namespace quorvane::trusted_file {

enum class Rule {
  own_files, // a user's run: their files are their own
  root_only, // a run as root: root's files, in directories only root may change
};

// The rule for a process whose effective uid is `euid`.
Rule rule_for(uid_t euid);

// Why a file was not opened: the end of a sentence that names the file
// ("cannot be read: ...", "is owned by uid 1000, ..."), with the fix.
struct Refusal {
  std::string why;
  bool missing = false; // there is no such file
};

// Opens `file` for reading without blocking: a FIFO, socket or device is
// refused at once, as is anything but a regular file. Under root_only the
// file must be root's and not writable by group or others, and every
// directory on its real path up to / root's and not writable by group or
// others, unless its sticky bit is set. Decided from fstat on what was
// opened: the directories are walked down from / by descriptor.
std::variant<UniqueFd, Refusal> open(const std::filesystem::path& file, Rule rule);

// Where the kernel found what `fd` holds, links resolved, or nothing. For a
// library that opens a file by name: after `open` under root_only, only root
// can make this name lead elsewhere, which the name given may not promise.
std::optional<std::filesystem::path> real_path(int fd);

} // namespace quorvane::trusted_file
