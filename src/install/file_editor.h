#pragma once

#include "util/logger.h"

#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace quorvane {

// Puts the key into files that already exist: by rewriting their
// "OPENAI_API_KEY=" assignments, or by replacing a key file's whole content.
// Never creates a file; a path that is not an existing regular file is
// reported and skipped. Files are rewritten in place, keeping their identity,
// owner and mode, and the new length is reserved first so that a full disk
// fails before a byte changes.
class FileEditor {
public:
  explicit FileEditor(Logger& logger);

  // Rewrites every assignment in each existing file (even a file without
  // one, whose line breaks are still normalised). true when at least one file
  // was written. Throws std::runtime_error at the first file that cannot be
  // read, is not UTF-8 text, or cannot be written; earlier files keep their
  // new contents.
  bool update_key_in_files(const std::vector<std::string>& files, const std::string& key);

  // Makes each existing file hold exactly the key, with no line break.
  bool replace_file_with_key(const std::vector<std::string>& files, const std::string& key);

  // The text transform of update_key_in_files: CR LF and lone CR become LF,
  // and from every "OPENAI_API_KEY=" to the end of its line becomes the name,
  // the equals sign and the key, taken literally.
  static std::string rewrite_assignments(std::string_view text, std::string_view key);

  static bool is_valid_utf8(std::string_view text);

  // Whether the key may be written unquoted into a shell start-up file: only
  // ASCII letters, digits and - _ . + / : @ %. Anything else could run
  // commands in every student shell.
  static bool is_safe_key(std::string_view key);

private:
  // The file a path names when it is an existing regular file that may be
  // written (what it was found to be, to check the opened file against);
  // otherwise nothing, and the reason is logged.
  std::optional<struct stat> locate(const std::string& path);

  Logger& logger;
};

} // namespace quorvane
