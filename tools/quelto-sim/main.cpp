// quelto-sim: the command-line client of the simulation's control socket. Sends one
// request and prints the one reply line; exits 0 when the reply says ok, 1 when it does
// not, 2 when no reply could be had.
//
//   quelto-sim dialog.answer path=/home/me/backup.json
//   quelto-sim dialog.answer cancel=true
//   quelto-sim event.set 'name=Local\Quelto-GracefulExit'
//   quelto-sim '{"op":"foreground.set","exe":"C:\\Windows\\notepad.exe"}'

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/reader.h"
#include "tools/quelto-sim/request.h"

namespace {

// Printed to standard output with exit 0 on -h or --help, and to standard error with exit 2 when
// no request arguments are given.
constexpr const char* kUsage =
    "usage: quelto-sim [--socket PATH] <op> [key=value ...]\n"
    "       quelto-sim [--socket PATH] '<JSON object with \"op\">'\n"
    "\n"
    "Sends one request to the control socket of a running simulation (QUELTO_SIM_CONTROL,\n"
    "or --socket) and prints its reply. A value that reads as JSON (true, 1500, null,\n"
    "[...], {...}, \"quoted\") is sent as that JSON, anything else as a string.\n"
    "\n"
    "examples:\n"
    "  quelto-sim dialog.answer path=/home/me/backup.json   choose a file in the next dialog\n"
    "  quelto-sim dialog.answer cancel=true                  cancel the next dialog\n"
    "  quelto-sim dialog.requests                            the dialogs shown so far\n"
    "  quelto-sim shell.windows\n"
    "  quelto-sim event.set 'name=Local\\Quelto-GracefulExit'\n"
    "  quelto-sim foreground.set 'exe=C:\\Windows\\notepad.exe' title=Notepad\n"
    "  quelto-sim remote.voice remote=rc1 ms=1500 toneHz=440      hold the voice key, a tone\n"
    "  quelto-sim remote.voice remote=rc1 wav=hello-16k.wav       the same, streaming a WAV file\n"
    "  quelto-sim remote.voice_press remote=rc1 toneHz=440        hold the voice key until released\n"
    "  quelto-sim remote.voice_release remote=rc1                 release it\n"
    "  quelto-sim remote.drop_link remote=rc1 reachable=false     drop the link, out of range\n"
    "  quelto-sim remote.state remote=rc1                         the remote as the simulation sees it\n"
    "  quelto-sim typed.read                                      keys and mouse events the foreground got\n"
    "  quelto-sim input.mouse_button button=left held=true        hold the left mouse button\n"
    "  quelto-sim ime.state                                       input methods, what was activated, WeType\n"
    "  quelto-sim wetype.set capturing=true                       WeType starts capturing the microphone\n"
    "  (docs/simulation.md lists every op of the simulation)\n";

// Every failure on this side exits with 2, which keeps 1 for a reply that arrived but did not say
// ok.
int fail(const std::string& message) {
  std::fprintf(stderr, "quelto-sim: %s\n", message.c_str());
  return 2;
}

// send may take only part of the data, so the loop resends the rest. MSG_NOSIGNAL turns a peer
// that has closed into an error return instead of a SIGPIPE that would end the process.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A zero return is treated as failure so the loop cannot spin without progress.
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket_path;
  // The environment is read first, so a --socket anywhere on the command line overrides it.
  if (const char* env = std::getenv("QUELTO_SIM_CONTROL")) socket_path = env;
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Help wins even when it follows other arguments; nothing is sent.
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--socket") {
      // --socket as the last argument has no path to take.
      if (i + 1 == argc) return fail("--socket needs a path");
      socket_path = argv[++i];
      continue;
    }
    args.push_back(arg);
  }
  if (args.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // The request is built before the socket path is checked, so a malformed request is reported
  // even when no socket is configured.
  auto request = quelto::sim_client::build_request(args);
  if (!request) return fail(request.error());
  if (socket_path.empty()) return fail("no control socket: set QUELTO_SIM_CONTROL or pass --socket");

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must hold the path and a terminating zero. Because addr was zero-filled, the copy
  // leaves it terminated: with a 108-byte sun_path, a 107-character path fits and a 108-character
  // one is refused.
  if (socket_path.size() >= sizeof addr.sun_path) return fail("the socket path is too long: " + socket_path);
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::string("socket: ") + std::strerror(errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // errno is saved before close, which may overwrite it.
    const int err = errno;
    ::close(fd);
    return fail("cannot connect to " + socket_path + ": " + std::strerror(err));
  }
  // The protocol is line-based: one request line ending in a line feed, then one reply line.
  if (!send_all(fd, *request + "\n")) {
    const int err = errno;
    ::close(fd);
    return fail(std::string("cannot send the request: ") + std::strerror(err));
  }
  std::string reply;
  // The loop reads until the first line feed arrives or the peer closes or fails. Anything after
  // the first line is dropped.
  for (;;) {
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.append(chunk, static_cast<std::size_t>(n));
    if (reply.find('\n') != std::string::npos) break;
  }
  ::close(fd);
  const auto nl = reply.find('\n');
  // A connection that closes before sending a full line counts as no reply, exit 2.
  if (nl == std::string::npos) return fail("the simulation closed the connection without a reply");
  reply.resize(nl);
  std::printf("%s\n", reply.c_str());
  // The reply is printed as received, then parsed only to decide the exit status. A reply that
  // does not parse, has no ok member, or has an ok that is not true gives 1.
  auto parsed = quelto::base::json::parse(reply);
  const quelto::base::json::Value* ok = parsed ? parsed->get("ok") : nullptr;
  return ok != nullptr && ok->as_bool() == true ? 0 : 1;
}
