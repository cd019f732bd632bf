// Preloaded (LD_PRELOAD) into a fetching process by tests/python/blob, to stop it at one moment
// of a tree's installation, where a kill then lands, and to give it a file system that refuses
// the atomic exchange:
//   VYX_NO_EXCHANGE=1         a rename with RENAME_EXCHANGE fails with EINVAL
//   VYX_STOP_AT=exchange      the process stops (SIGSTOP) once an exchange is done
//   VYX_STOP_AT=aside         ... once a rename to a staging directory's "old" is done
//   VYX_STOP_AT=removing:<n>  ... after the n-th unlinkat that follows an exchange
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static atomic_int exchanged;
static atomic_long unlinks;

static int stop_at(const char* moment) {
  const char* at = getenv("VYX_STOP_AT");
  return at != NULL && strcmp(at, moment) == 0;
}

// Sent to this thread, so that it stops before its call returns.
static void stop(void) { raise(SIGSTOP); }

int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned int flags) {
  static int (*real)(int, const char*, int, const char*, unsigned int);
  if (real == NULL) real = (int (*)(int, const char*, int, const char*, unsigned int))dlsym(RTLD_NEXT, "renameat2");
  if ((flags & RENAME_EXCHANGE) != 0 && getenv("VYX_NO_EXCHANGE") != NULL) {
    errno = EINVAL;
    return -1;
  }
  const int r = real(olddirfd, oldpath, newdirfd, newpath, flags);
  if (r == 0 && (flags & RENAME_EXCHANGE) != 0) {
    atomic_store(&exchanged, 1);
    if (stop_at("exchange")) stop();
  }
  return r;
}

int renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) {
  static int (*real)(int, const char*, int, const char*);
  if (real == NULL) real = (int (*)(int, const char*, int, const char*))dlsym(RTLD_NEXT, "renameat");
  const int r = real(olddirfd, oldpath, newdirfd, newpath);
  if (r == 0 && strcmp(newpath, "old") == 0 && stop_at("aside")) stop();
  return r;
}

int unlinkat(int dirfd, const char* path, int flags) {
  static int (*real)(int, const char*, int);
  if (real == NULL) real = (int (*)(int, const char*, int))dlsym(RTLD_NEXT, "unlinkat");
  const int r = real(dirfd, path, flags);
  const char* at = getenv("VYX_STOP_AT");
  if (atomic_load(&exchanged) && at != NULL && strncmp(at, "removing:", 9) == 0 &&
      atomic_fetch_add(&unlinks, 1) + 1 == atol(at + 9)) {
    stop();
  }
  return r;
}
