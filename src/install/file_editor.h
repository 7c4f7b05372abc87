#pragma once

#include "install/path_resolver.h"
#include "util/logger.h"

#include <optional>
#include <string>
#include <vector>

namespace quorvane {

// Puts the key into files that already exist: by rewriting their
// "OPENAI_API_KEY=" assignments, or by replacing a key file's whole content.
// Never creates a file; a path that is not an existing regular file is
// reported and skipped, and so is one that must not be written (a link or a
// hard link into another user's files, a file in use, a file over 1 MiB).
// Files are rewritten in place, keeping their identity, owner and mode; the
// new length is reserved first, so that a full disk fails before a byte
// changes, and each file reaches the disk before the next is touched.
class FileEditor {
public:
  // With `dry_run`, every step is taken but the writing: files are found,
  // opened and read as for real, and each one that would be written is
  // logged as such (": Would edit ...", ": Would insert ...").
  explicit FileEditor(Logger& logger, bool dry_run = false);

  // Rewrites every assignment in each existing file (even a file without
  // one, whose line breaks are still normalised). true when at least one file
  // was written. Throws std::runtime_error at the first file that cannot be
  // opened, read, or written, or is not UTF-8 text; earlier files keep their
  // new contents.
  bool update_key_in_files(const std::vector<std::string>& files, const std::string& key);

  // Makes each existing file hold exactly the key, with no line break.
  bool replace_file_with_key(const std::vector<std::string>& files, const std::string& key);

  // Target files are dotfiles and key files of a few KiB.
  static constexpr std::size_t max_file_size = 1 << 20;

private:
  struct Target {
    UniqueFd fd;
    std::size_t size; // when opened
  };
  // The file `path` names, opened with `access` (O_RDWR or O_WRONLY) with
  // the rights the resolver chose; nothing when it is not to be written, and
  // the reason is logged.
  std::optional<Target> open_target(const std::string& path, int access);

  Logger& logger;
  bool dry_run;
  PathResolver resolver;
};

} // namespace quorvane
