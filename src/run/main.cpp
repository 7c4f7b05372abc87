/*
 * Passes the arguments to run(), whose result becomes the exit status.
 */
#include "run/quorvane_run.h"

int main(int argc, char** argv) { return quorvane::run(argc, argv); }
