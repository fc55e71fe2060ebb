/* Runs a command RUNS times and prints the median of its minor page faults, read from the
 * child's resource usage: on a virtual machine each fault costs microseconds, so the count
 * says much of what a start-up costs, and unlike times it hardly moves with machine load.
 * Usage: faults RUNS COMMAND [ARGS...]   (the command's output goes to /dev/null) */
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

static int by_value(const void* a, const void* b) {
  long x = *(const long*)a, y = *(const long*)b;
  return (x > y) - (x < y);
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s RUNS COMMAND [ARGS...]\n", argv[0]);
    return 2;
  }
  int runs = atoi(argv[1]);
  if (runs < 1) runs = 1;
  long* faults = calloc((size_t)runs, sizeof *faults);
  if (!faults) return 1;
  /* Spawned, not forked: a forked child's own faults before its exec would count too. */
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  extern char** environ;
  for (int i = 0; i < runs; ++i) {
    pid_t pid;
    if (posix_spawn(&pid, argv[2], &actions, NULL, argv + 2, environ) != 0) {
      fprintf(stderr, "cannot run %s\n", argv[2]);
      return 1;
    }
    int status = 0;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fprintf(stderr, "%s failed\n", argv[2]);
      return 1;
    }
    faults[i] = usage.ru_minflt;
  }
  qsort(faults, (size_t)runs, sizeof *faults, by_value);
  printf("%ld\n", faults[runs / 2]);
  return 0;
}
