/*
 * measure_tree REPORT PROGRAM [ARG...]
 *
 * Runs PROGRAM as measure.c does, and follows every process it starts
 * (fork, vfork, clone, at any depth) with ptrace, stopping each one only
 * at its fork and exec events and at its exit.  REPORT gets:
 *
 *   <exit code> <wall s> <wall of the tree s> <user s> <sys s> <peak RSS KB>
 *   proc <pid> <ppid> <user s> <sys s> <peak RSS KB> <exit s> <command line>
 *   ...
 *
 * The first line is wait4() on PROGRAM, as measure.c gives it: its CPU time
 * takes in only the descendants PROGRAM waited for, its peak RSS is the
 * largest of those, not each one's.  "wall of the tree" runs until the last
 * process of the tree has exited, which may be after PROGRAM.
 *
 * A "proc" line per process, read from /proc at its exit stop, while its
 * memory is still there: its own CPU time (all its threads, none of its
 * children) and VmHWM, the peak RSS of the image it ran last (unlike
 * wait4's figure, not raised by the image exec replaced).  <exit s> is when
 * it exited, from the start.  The command line comes last, NULs as spaces.
 *
 * The tracer becomes the tree's subreaper, so that processes whose parent
 * exits before them are still waited for here.  Event stops cost a few
 * context switches per process; system calls are not traced.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define MAX_PIDS 4096

static struct timespec t0;
static pid_t started[MAX_PIDS];
static int nstarted;
static FILE *report;
static char lines[MAX_PIDS][512];
static int nlines;

static double since_start(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)(t.tv_sec - t0.tv_sec) + (double)(t.tv_nsec - t0.tv_nsec) / 1e9;
}

static double seconds(struct timeval tv) {
  return (double)tv.tv_sec + (double)tv.tv_usec / 1e6;
}

/* Whether pid has been let run once: its first stop is the SIGSTOP that
 * attaching sends (or the root's own raise), which must not be delivered. */
static int was_started(pid_t pid) {
  for (int k = 0; k < nstarted; k++)
    if (started[k] == pid)
      return 1;
  if (nstarted < MAX_PIDS)
    started[nstarted++] = pid;
  return 0;
}

static int read_file(const char *path, char *buf, size_t size) {
  FILE *f = fopen(path, "r");
  if (!f)
    return -1;
  size_t n = fread(buf, 1, size - 1, f);
  fclose(f);
  buf[n] = 0;
  return (int)n;
}

/* The exit stop of pid: one "proc" line if it is a process's main thread. */
static void record_exit(pid_t pid) {
  char path[64], buf[8192];
  long tgid = -1, ppid = -1, hwm = -1;
  snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
  if (read_file(path, buf, sizeof buf) < 0)
    return;
  for (char *line = strtok(buf, "\n"); line; line = strtok(NULL, "\n")) {
    sscanf(line, "Tgid: %ld", &tgid);
    sscanf(line, "PPid: %ld", &ppid);
    sscanf(line, "VmHWM: %ld", &hwm);
  }
  if (tgid != pid)
    return;
  /* utime and stime, fields 14 and 15, count the whole thread group. */
  double user = -1, sys = -1;
  snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
  if (read_file(path, buf, sizeof buf) > 0) {
    char *p = strrchr(buf, ')');
    unsigned long ut, st;
    if (p && sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &ut,
                    &st) == 2) {
      double tick = (double)sysconf(_SC_CLK_TCK);
      user = ut / tick;
      sys = st / tick;
    }
  }
  char cmd[300] = "";
  snprintf(path, sizeof path, "/proc/%d/cmdline", (int)pid);
  int n = read_file(path, cmd, sizeof cmd);
  for (int k = 0; k < n; k++)
    if (cmd[k] == 0 || cmd[k] == '\n')
      cmd[k] = ' ';
  if (nlines < MAX_PIDS)
    snprintf(lines[nlines++], sizeof lines[0], "proc %d %ld %.3f %.3f %ld %.6f %s\n",
             (int)pid, ppid, user, sys, hwm, since_start(), cmd);
}

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: measure_tree REPORT PROGRAM [ARG...]\n");
    return 2;
  }
  report = fopen(argv[1], "w");
  if (!report) {
    fprintf(stderr, "measure_tree: %s: %s\n", argv[1], strerror(errno));
    return 2;
  }
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  clock_gettime(CLOCK_MONOTONIC, &t0);
  pid_t root = fork();
  if (root < 0) {
    fprintf(stderr, "measure_tree: fork: %s\n", strerror(errno));
    return 2;
  }
  if (root == 0) {
    fclose(report);
    if (ptrace(PTRACE_TRACEME, 0, NULL, NULL) < 0) {
      fprintf(stderr, "measure_tree: ptrace: %s\n", strerror(errno));
      _exit(126);
    }
    raise(SIGSTOP);
    execvp(argv[2], argv + 2);
    fprintf(stderr, "measure_tree: %s: %s\n", argv[2], strerror(errno));
    _exit(127);
  }
  long options = PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE |
                 PTRACE_O_TRACEEXEC | PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL;
  int code = -1;
  double wall = 0;
  struct rusage root_ru;
  memset(&root_ru, 0, sizeof root_ru);
  for (;;) {
    int status;
    struct rusage ru;
    pid_t pid = wait4(-1, &status, __WALL, &ru);
    if (pid < 0) {
      if (errno == EINTR)
        continue;
      if (errno == ECHILD)
        break;
      fprintf(stderr, "measure_tree: wait4: %s\n", strerror(errno));
      return 2;
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      if (pid == root) {
        wall = since_start();
        root_ru = ru;
        code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      continue;
    }
    if (!WIFSTOPPED(status))
      continue;
    int sig = WSTOPSIG(status), event = status >> 16, deliver = 0;
    if (event == PTRACE_EVENT_EXIT) {
      record_exit(pid);
    } else if (event == 0 && sig == SIGSTOP && !was_started(pid)) {
      if (pid == root)
        ptrace(PTRACE_SETOPTIONS, pid, NULL, (void *)options);
    } else if (event == 0 && sig != SIGTRAP) {
      deliver = sig;
    }
    ptrace(PTRACE_CONT, pid, NULL, (void *)(long)deliver);
  }
  double tree_wall = since_start();
  fprintf(report, "%d %.6f %.6f %.6f %.6f %ld\n", code, wall, tree_wall,
          seconds(root_ru.ru_utime), seconds(root_ru.ru_stime), (long)root_ru.ru_maxrss);
  for (int k = 0; k < nlines; k++)
    fputs(lines[k], report);
  fclose(report);
  return code;
}
