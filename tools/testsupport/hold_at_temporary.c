// Preloaded into the program by a test: the program's first temporary output file (".partial-"),
// once made, holds it until the test has done what it does to that file or its folder. The
// program waits to read the FIFO the environment names: the test's open for writing tells it that
// the program stands there, and its close lets the program go on.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int mkstemps(char* pattern, int suffixLength) {
  static int (*real)(char*, int);
  static int held;
  if (!real) real = (int (*)(char*, int))dlsym(RTLD_NEXT, "mkstemps");
  const int fd = real(pattern, suffixLength);
  const char* fifo = getenv("KSV_HOLD_AT_TEMPORARY");
  if (fd >= 0 && fifo && !held && strstr(pattern, ".partial-")) {
    held = 1;
    const int hold = open(fifo, O_RDONLY | O_CLOEXEC);
    if (hold >= 0) {
      char c;
      while (read(hold, &c, 1) > 0) {
      }
      close(hold);
    }
  }
  return fd;
}
