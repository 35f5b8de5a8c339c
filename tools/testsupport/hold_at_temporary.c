// Preloaded into the program by a test: the program's first temporary output file (".partial-"),
// once made, holds it until the test has done what it does to that file or its folder. The
// program waits to read the FIFO the environment names: the test's open for writing tells it that
// the program stands there, and its close lets the program go on.
//
// With KSV_HOLD_AT_SYNC set as well, the hold comes later: where the program syncs that file to
// disk, complete, known to its clean-up and not yet moved into place.
//
// With KSV_TERMINATE_AT_RUNTIME_FOLDER set instead, the program is sent SIGTERM where it points
// XDG_RUNTIME_DIR at the private folder it made for Qt's start-up, and that thread never goes on:
// the process ends by the interruption, with the folder made and not yet removed by the thread.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int held;

static void hold(void) {
  const char* fifo = getenv("KSV_HOLD_AT_TEMPORARY");
  if (!fifo || held) return;
  held = 1;
  const int fd = open(fifo, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char c;
    while (read(fd, &c, 1) > 0) {
    }
    close(fd);
  }
}

int mkstemps(char* pattern, int suffixLength) {
  static int (*real)(char*, int);
  if (!real) real = (int (*)(char*, int))dlsym(RTLD_NEXT, "mkstemps");
  const int fd = real(pattern, suffixLength);
  if (fd >= 0 && !getenv("KSV_HOLD_AT_SYNC") && strstr(pattern, ".partial-")) hold();
  return fd;
}

int fsync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  if (getenv("KSV_HOLD_AT_SYNC")) {
    char link[64], name[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, name, sizeof name - 1);
    if (n > 0) {
      name[n] = '\0';
      if (strstr(name, ".partial-")) hold();
    }
  }
  return real(fd);
}

int setenv(const char* name, const char* value, int overwrite) {
  static int (*real)(const char*, const char*, int);
  if (!real) real = (int (*)(const char*, const char*, int))dlsym(RTLD_NEXT, "setenv");
  if (getenv("KSV_TERMINATE_AT_RUNTIME_FOLDER") && strcmp(name, "XDG_RUNTIME_DIR") == 0) {
    kill(getpid(), SIGTERM);
    for (;;) pause();
  }
  return real(name, value, overwrite);
}
