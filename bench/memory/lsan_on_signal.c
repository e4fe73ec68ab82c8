/* Preloaded into a sanitizer build of the server by metrics_flood.py: on SIGUSR2 it runs
 * LeakSanitizer's check in the live process and writes "leak check done" to standard error.
 * The server ends through _Exit (after a drain, or by a signal), which skips the check that
 * LeakSanitizer would otherwise run at exit. Built without the sanitizer; in a process without
 * LeakSanitizer (the wrapper shell, python) it does nothing. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

static volatile sig_atomic_t wanted;

static void onSignal(int sig) {
  (void)sig;
  wanted = 1;
}

static void* watch(void* check) {
  for (;;) {
    usleep(50000);
    if (!wanted) continue;
    wanted = 0;
    ((int (*)(void))check)();
    static const char done[] = "leak check done\n";
    (void)!write(2, done, sizeof done - 1);
  }
  return 0;
}

__attribute__((constructor)) static void start(void) {
  void* check = dlsym(RTLD_DEFAULT, "__lsan_do_recoverable_leak_check");
  if (!check) return;
  signal(SIGUSR2, onSignal);
  pthread_t t;
  pthread_create(&t, 0, watch, check);
  pthread_detach(t);
}
