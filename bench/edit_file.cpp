// Rewrites the assignments of one file with the real editor, for the
// editor benchmark: edit_file FILE KEY (its log goes to FILE.log, removed
// afterwards).
#include "install/file_editor.h"

#include <cstdio>
#include <ostream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: edit_file FILE KEY\n", stderr);
    return 2;
  }
  const std::string log = std::string(argv[1]) + ".log";
  std::ostream discard(nullptr);
  {
    quorvane::Logger logger(log, discard);
    quorvane::FileEditor(logger).update_key_in_files({argv[1]}, argv[2]);
  }
  std::remove(log.c_str());
}
