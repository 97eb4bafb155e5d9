/* The program whose cores the analysis tests read. Each mode ends in a
   function of its own name, so a backtrace can be checked for it. Built
   without optimisation so that every function keeps its frame. */
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

volatile int *vexil_null_target;

__attribute__((noinline)) void vexil_test_segv_here(int depth)
{
    if (depth > 0) {
        vexil_test_segv_here(depth - 1);
        return;
    }
    *vexil_null_target = 42;
}

__attribute__((noinline)) void vexil_test_segv_elsewhere(void)
{
    vexil_null_target[1] = 7;
}

__attribute__((noinline)) void vexil_test_abort_in_worker(void)
{
    abort();
}

/* Written by main once pthread_create has returned: a worker that aborted
   while main was still inside clone() would leave a main thread whose stack
   does not unwind to main. */
static int vexil_started[2] = {-1, -1};

static void *worker(void *arg)
{
    (void)arg;
    struct pollfd ready = {vexil_started[0], POLLIN, 0};
    (void)poll(&ready, 1, 60000);
    vexil_test_abort_in_worker();
    return NULL;
}

__attribute__((noinline)) void vexil_test_wait_forever(const char *ready)
{
    FILE *file = fopen(ready, "w");
    if (file != NULL) {
        fputs("ready\n", file);
        fclose(file);
    }
    for (int i = 0; i < 600; ++i) {
        sleep(1);
    }
}

/* A few MiB of heap per unit, touched so that a dump carries them. */
static void grow(long mebibytes)
{
    for (long i = 0; i < mebibytes; ++i) {
        char *block = malloc(1 << 20);
        if (block == NULL) {
            return;
        }
        memset(block, (int)(i & 0x7f) + 1, 1 << 20);
    }
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: crasher segv|segv-elsewhere|abort-thread|wait READY [MIB]\n");
        return 2;
    }
    if (argc > 3) {
        grow(atol(argv[3]));
    }
    if (strcmp(argv[1], "segv") == 0) {
        vexil_test_segv_here(2);
    } else if (strcmp(argv[1], "segv-elsewhere") == 0) {
        vexil_test_segv_elsewhere();
    } else if (strcmp(argv[1], "abort-thread") == 0) {
        pthread_t thread;
        if (pipe(vexil_started) != 0 || pthread_create(&thread, NULL, worker, NULL) != 0) {
            return 1;
        }
        if (write(vexil_started[1], "s", 1) != 1) {
            return 1;
        }
        pthread_join(thread, NULL);
    } else if (strcmp(argv[1], "wait") == 0 && argc > 2) {
        vexil_test_wait_forever(argv[2]);
    }
    return 1;
}
