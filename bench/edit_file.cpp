// Rewrites the assignments of one file with the real editor, for the
// editor benchmark: edit_file FILE KEY (its log goes to FILE.log, removed
// afterwards).
#include "install/file_editor.h"
#include "install/key_text.h"

#include <cstdio>
#include <ostream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: edit_file FILE KEY\n", stderr);
    return 2;
  }
  const auto key = quorvane::key_text::check_key(argv[2]);
  if (!key) {
    std::fputs("edit_file: the key holds characters that are not allowed\n", stderr);
    return 2;
  }
  const std::string log = std::string(argv[1]) + ".log";
  std::ostream discard(nullptr);
  {
    quorvane::Logger logger(log, discard);
    quorvane::FileEditor(logger, false).update_key_in_files({argv[1]}, *key);
  }
  std::remove(log.c_str());
}
