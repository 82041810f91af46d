/* measure: runs one command and reports what the whole process tree cost.
 *
 *   measure STATS_FILE command [arg ...]
 *
 * The command inherits standard input, output and error. When it ends,
 * measure writes one line to STATS_FILE:
 *
 *   wall_s=1.234 user_ms=567 sys_ms=89 maxrss_kb=12345 vcsw=1000 ivcsw=20 status=0
 *
 * wall_s is the time from fork to the reaping wait4, user_ms and sys_ms the
 * CPU time of the command and of every descendant it waited for (the kernel
 * folds a reaped child's usage into its parent's), maxrss_kb the largest
 * resident set any single process of that tree reached, vcsw and ivcsw the
 * voluntary and involuntary context switches of the tree (a thread that
 * sleeps and wakes often shows up in vcsw). status is the exit status, or 128
 * plus the signal number. measure exits with that status too.
 */
#define _GNU_SOURCE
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

static long millis(struct timeval tv) { return tv.tv_sec * 1000L + tv.tv_usec / 1000L; }

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s STATS_FILE command [arg ...]\n", argv[0]);
        return 2;
    }
    FILE *stats = fopen(argv[1], "w");
    if (!stats) {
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
        fclose(stats);
        execvp(argv[2], argv + 2);
        fprintf(stderr, "measure: %s: %s\n", argv[2], strerror(errno));
        _exit(127);
    }

    int wstatus = 0;
    struct rusage ru;
    memset(&ru, 0, sizeof ru);
    while (wait4(pid, &wstatus, 0, &ru) < 0) {
        if (errno != EINTR) {
            fprintf(stderr, "measure: wait4: %s\n", strerror(errno));
            return 2;
        }
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);

    int status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    double wall = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
    fprintf(stats, "wall_s=%.3f user_ms=%ld sys_ms=%ld maxrss_kb=%ld vcsw=%ld ivcsw=%ld status=%d\n", wall,
            millis(ru.ru_utime), millis(ru.ru_stime), ru.ru_maxrss, ru.ru_nvcsw, ru.ru_nivcsw, status);
    if (fclose(stats) != 0) {
        fprintf(stderr, "measure: %s: %s\n", argv[1], strerror(errno));
        return 2;
    }
    return status;
}
