// Rewrites the assignments of one file with the real editor, for the
// editor benchmark: edit_file FILE KEY
#include "install/file_editor.h"

#include <cstdio>
#include <ostream>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: edit_file FILE KEY\n", stderr);
    return 2;
  }
  std::ostream discard(nullptr);
  quorvane::Logger logger("/dev/null", discard);
  quorvane::FileEditor(logger).update_key_in_files({argv[1]}, argv[2]);
}
