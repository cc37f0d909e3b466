/*
 * measure REPORT PROGRAM [ARG...]
 *
 * Runs PROGRAM as a child (fork + execvp) and writes one line to REPORT:
 *   <exit code> <wall s> <user s> <sys s> <peak RSS KB>
 * taken from wait4() on that child alone.
 *
 * Why a separate small process: Linux counts into a child's peak RSS the
 * resident size of the process image it replaced at exec, i.e. of the forked
 * copy of its parent.  Started from the benchmark driver (a Python 3 process
 * of tens of MB), every child would show at least the driver's size.  This
 * helper is about 1 MB, so the figure is the program's own.
 *
 * Plain C that also compiles as C++ (bench/runs.py builds it with cc or c++).
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double seconds(struct timeval tv) {
  return (double)tv.tv_sec + (double)tv.tv_usec / 1e6;
}

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: measure REPORT PROGRAM [ARG...]\n");
    return 2;
  }
  FILE *report = fopen(argv[1], "w");
  if (!report) {
    fprintf(stderr, "measure: %s: %s\n", argv[1], strerror(errno));
    return 2;
  }
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  pid_t pid = fork();
  if (pid < 0) {
    fprintf(stderr, "measure: fork: %s\n", strerror(errno));
    return 2;
  }
  if (pid == 0) {
    fclose(report);
    execvp(argv[2], argv + 2);
    fprintf(stderr, "measure: %s: %s\n", argv[2], strerror(errno));
    _exit(127);
  }
  int status = 0;
  struct rusage ru;
  memset(&ru, 0, sizeof ru);
  while (wait4(pid, &status, 0, &ru) < 0) {
    if (errno != EINTR) {
      fprintf(stderr, "measure: wait4: %s\n", strerror(errno));
      return 2;
    }
  }
  clock_gettime(CLOCK_MONOTONIC, &t1);
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  double wall = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
  fprintf(report, "%d %.6f %.6f %.6f %ld\n", code, wall, seconds(ru.ru_utime),
          seconds(ru.ru_stime), (long)ru.ru_maxrss);
  fclose(report);
  return code;
}
