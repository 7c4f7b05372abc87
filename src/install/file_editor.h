#pragma once

#include "install/key_text.h"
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
  // opened for reading and read as for real, the right to write them is
  // checked, and each one that would be written is logged as such, by the
  // file that was found (": Would edit ...", ": Would insert ...").
  FileEditor(Logger& logger, bool dry_run);

  // Rewrites every assignment in each existing file (even a file without
  // one, whose line breaks are still normalised). true when at least one file
  // was written. A file that cannot be opened, read, or written, or is not
  // UTF-8 text: when another user's rights reach it, that is logged as an
  // "Error: " line and the next file follows; a file of root's own throws
  // std::runtime_error there, and earlier files keep their new contents.
  bool update_key_in_files(const std::vector<std::string>& files, const key_text::SafeKey& key);

  // Makes each existing file hold exactly the key, with no line break.
  bool replace_file_with_key(const std::vector<std::string>& files, const key_text::SafeKey& key);

  // Whether a target was left alone with an "Error: " line: a link or hard
  // link it must not follow, a busy file, one over 1 MiB, or a user's file
  // that could not be written.
  bool left_a_target_alone() const { return left_alone; }

  // Target files are dotfiles and key files of a few KiB.
  static constexpr std::size_t max_file_size = 1 << 20;

private:
  struct Target {
    UniqueFd fd;
    std::size_t size;       // when opened
    bool users_file;        // reached with another user's rights
    std::string found_path; // links followed
  };
  // The file `path` names, opened with `access` (O_RDWR or O_WRONLY) with
  // the rights the resolver chose; nothing when it is not to be written, and
  // the reason is logged.
  std::optional<Target> open_target(const std::string& path, int access);

  // Opens each of `files` and hands it to `edit`, which says whether it
  // wrote; a failure on a user's file is logged and the next one follows.
  template <typename Edit>
  bool edit_each(const std::vector<std::string>& files, int access, Edit edit);

  static std::optional<std::string> read_at_most(const Target& target, const std::string& path,
                                                 std::size_t limit);
  static void write_in_place(Target target, const std::string& path, std::string_view text);

  void leave_alone(const std::string& why);

  Logger& logger;
  bool dry_run;
  bool left_alone = false;
  PathResolver resolver;
};

} // namespace quorvane
