/*
 * Forks a child, carries its reported values back through a pipe and turns its wait status into a
 * ChildOutcome. The parent reads until the pipe closes and only then waits, so a child that fills
 * the pipe is not left blocked.
 */
#include "crash/child_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace crash {

ChildOutcome runInChild(
    const std::function<int(const std::function<void(int64_t)>& report)>& body) {
  int channel[2];
  if (::pipe(channel) != 0) {
    std::perror("pipe");
    std::abort();
  }
  // Text still buffered at the fork would be copied into the child and printed twice.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("fork");
    std::abort();
  }
  if (pid == 0) {
    ::close(channel[0]);
    const int writeEnd = channel[1];
    const int code = body([writeEnd](int64_t value) {
      [[maybe_unused]] const ssize_t n = ::write(writeEnd, &value, sizeof value);
    });
    // _exit does not flush stdio, so buffered output of the body would be lost.
    std::fflush(nullptr);
    ::_exit(code);
  }
  ::close(channel[1]);
  ChildOutcome outcome;
  int64_t value = 0;
  ssize_t n;
  while ((n = ::read(channel[0], &value, sizeof value)) == sizeof value) {
    outcome.values.push_back(value);
  }
  ::close(channel[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    outcome.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    outcome.killed = WTERMSIG(status) == SIGKILL;
  }
  return outcome;
}

}  // namespace crash
