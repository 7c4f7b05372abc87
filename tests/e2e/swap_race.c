/* Swaps two names in a tight loop until it is killed: run as a student, it
   keeps switching a target path between a plain file and a trap (a link to
   another user's file, a FIFO) while the binary resolves and opens it. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: swap_race PATH OTHER_PATH\n");
    return 2;
  }
  for (;;) {
    if (renameat2(AT_FDCWD, argv[1], AT_FDCWD, argv[2], RENAME_EXCHANGE) != 0) {
      fprintf(stderr, "swap_race: cannot swap %s and %s: %s\n", argv[1], argv[2], strerror(errno));
      return 1;
    }
  }
}
