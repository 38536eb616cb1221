#pragma once
// The local component server (tools/component-server) serving this build's archives on
// loopback, started for one test, and the launch options that point the program at it.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "test-support/eventually.h"
#include "tests/harness.h"

extern char** environ;

namespace quelto::blackbox {

// The local component server in a mode of its own, for one test.
class ComponentServer {
 public:
  ComponentServer(Session& session, const std::string& mode, int chunk_delay_ms = 0) {
    const fs::path port_file = session.fresh_path("component-port", ".txt");
    const fs::path log = session.fresh_path("component-server", ".log");
    std::vector<std::string> args = {QUELTO_COMPONENT_SERVER, "--dir", QUELTO_COMPONENT_ARCHIVES, "--port-file",
                                     port_file.string(), "--mode", mode, "--chunk-delay-ms",
                                     std::to_string(chunk_delay_ms)};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    quelto::testing::eventually([&] { return !read_text(port_file).empty(); });
    port_ = std::atoi(read_text(port_file).c_str());
  }
  ~ComponentServer() { stop(); }
  ComponentServer(const ComponentServer&) = delete;
  ComponentServer& operator=(const ComponentServer&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool listening() const { return port_ > 0; }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

inline LaunchOptions with_server(const ComponentServer& server) {
  LaunchOptions o = LaunchOptions::with_env("QUELTO_COMPONENT_BASE", server.base());
  // Short enough for a stalled server to be given up within the test.
  o.env["QUELTO_COMPONENT_STALL_SECONDS"] = "3";
  return o;
}

}  // namespace quelto::blackbox
