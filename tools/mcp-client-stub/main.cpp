// The MCP desktop client's interpreter as tests see it: started with a script's name, it
// appends "<pid> <script>" to runs.log in its working folder (the client folder), then runs
// until it is asked to end.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  sigprocmask(SIG_BLOCK, &ending, nullptr);

  // Its standard handles are its starter's; holding them would keep a reader of the
  // starter's output waiting for as long as the stub runs.
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd >= 0) {
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null_fd, fd);
    ::close(null_fd);
  }

  const std::string script = argc > 1 ? argv[1] : "";
  const std::string line = std::to_string(::getpid()) + " " + script + "\n";
  const int fd = ::open("runs.log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) {
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
  }
  int signal_number = 0;
  sigwait(&ending, &signal_number);
  return 0;
}
