/*
 * Starts a program under callgrind, for the benchmark's --callgrind
 * mode. It is the interpreter of a script "#!under_callgrind PROGRAM", so the kernel runs it
 * as: under_callgrind PROGRAM SCRIPT; callgrind writes to SCRIPT.out, SCRIPT's links resolved.
 *
 * The simulator's preload library must load into the program alone: any other process that
 * loads it joins the board as the daemon. So this launcher is linked statically and starts
 * callgrind's tool binary (also static) directly, as valgrind's own dynamically linked
 * launcher would; the tool hands LD_PRELOAD on to the program.
 */
#define _GNU_SOURCE
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>
#include <unistd.h>

static const char valgrind_lib[] = "/usr/libexec/valgrind";
static const char valgrind_launcher[] = "/usr/bin/valgrind.bin";

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s PROGRAM SCRIPT\n", argv[0]);
        return 2;
    }
    struct utsname u;
    uname(&u);
    const char* platform = strcmp(u.machine, "aarch64") == 0 ? "arm64-linux" : "amd64-linux";
    static char tool[512], out_arg[PATH_MAX + 32], script[PATH_MAX];
    if (realpath(argv[2], script) == NULL) {
        perror(argv[2]);
        return 127;
    }
    snprintf(tool, sizeof tool, "%s/callgrind-%s", valgrind_lib, platform);
    snprintf(out_arg, sizeof out_arg, "--callgrind-out-file=%s.out", script);
    setenv("VALGRIND_LIB", valgrind_lib, 1);
    setenv("VALGRIND_LAUNCHER", valgrind_launcher, 1);
    char* args[] = {(char*)valgrind_launcher, "--tool=callgrind", out_arg, argv[1], NULL};
    execv(tool, args);
    perror(tool);
    return 127;
}
