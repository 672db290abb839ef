// SIGINT/SIGTERM handling: the first signal stops at the next boundary, the second exits.
#include "driver/interrupt.hpp"

#include <unistd.h>

#include <csignal>
#include <cstring>

#include "files/lock_file.hpp"

namespace {

// The handler may only write these out; they are complete texts so that
// nothing needs formatting inside it.
const char MSG_FIRST_TEST[] =
    "\nkorvix will exit once the current test is finished.\npress ^C again to exit immediately\n";
const char MSG_FIRST_CLASS[] =
    "\nkorvix will exit once the current class is finished.\npress ^C again to exit immediately\n";
const char MSG_NOW[] = "korvix will exit NOW!\n";

// The one thing a handler can reach: the run control of the run state main
// owns, set when a handler is installed (before that no handler runs).
run_control* volatile handler_control = nullptr;

void write_all(const char* text, size_t len) {
  while (len > 0) {
    ssize_t n = write(STDOUT_FILENO, text, len);
    if (n <= 0) return;
    text += n;
    len -= static_cast<size_t>(n);
  }
}

}  // namespace

void sigint_handler(int /*signum*/) {
  run_control* ctl = handler_control;
  if (ctl == nullptr) return;
  // The OpenCL driver's threads belong to the process too, and a signal may
  // be handled on any of them, so two interrupts can run this at the same
  // time: the count goes up in one indivisible step (lock-free, so allowed
  // in a handler) and each run acts on its own value.
  const int count = __atomic_add_fetch(&ctl->quit, 1, __ATOMIC_SEQ_CST);
  if (count == 1) {
    if (ctl->mode != 0)
      write_all(MSG_FIRST_TEST, sizeof MSG_FIRST_TEST - 1);
    else
      write_all(MSG_FIRST_CLASS, sizeof MSG_FIRST_CLASS - 1);
  }
  if (count > 1) {
    write_all(MSG_NOW, sizeof MSG_NOW - 1);
    _exit(1);
  }
}

void sigpipe_handler(int /*signum*/) {
  run_control* ctl = handler_control;
  if (ctl == nullptr) return;
  // The output's reader is gone: stop as after a first interrupt, but never
  // count as a second one (every further write breaks again), and say
  // nothing, since there is no one left to read it.
  sig_atomic_t none = 0;
  __atomic_compare_exchange_n(const_cast<sig_atomic_t*>(&ctl->quit), &none, 1, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
}

void install_sigpipe_handler(run_state& rs) {
  handler_control = &rs.control;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = sigpipe_handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGPIPE, &sa, nullptr);
}

void install_sigint_handler(run_state& rs) {
  handler_control = &rs.control;
  // A wait for a lock file ends at the next interrupt, not only at a class boundary.
  if (rs.locks != nullptr) rs.locks->watch(&rs.control.quit);
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = sigint_handler;
  // A closed terminal or SSH session (SIGHUP) is one more way of asking to
  // stop. Keep the signals from nesting inside the handler; the handler stays
  // installed after it ran (no SA_RESETHAND).
  const int signals[] = {SIGINT, SIGTERM, SIGHUP};
  sigemptyset(&sa.sa_mask);
  for (int s : signals) sigaddset(&sa.sa_mask, s);
  sa.sa_flags = SA_RESTART;
  for (int s : signals) sigaction(s, &sa, nullptr);
}
