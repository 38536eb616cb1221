// The stand-in assistant's entry: the start record, the managed exit, the scripted crash,
// the subtitle children and the bridge (stand_in.h).

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/port_text.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "tools/stand-in-assistant/stand_in.h"
#include "tools/stand-in-assistant/subtitle_child.h"
#include "winport/create_process.h"
#include "winport/process.h"

extern char** environ;

namespace quelto::tools::stand_in {

void add_registered_endpoints(httplib::Server& server, StandIn& stand_in);

namespace {

namespace fs = std::filesystem;

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The bridge port: QUELTO_TEST_BRIDGE_PORT (test runs side by side, each with the port the
// program under test uses too), 8931 when it is unset or empty. A value that is no port is
// refused (nothing): read loosely, "123x" would have served on 123 while the program under
// test, which reads it strictly, looks on 8931.
std::optional<std::uint16_t> bridge_port() {
  const std::string text = env_or_empty("QUELTO_TEST_BRIDGE_PORT");
  if (text.empty()) return static_cast<std::uint16_t>(kBridgePort);
  return base::parse_port(text);
}

void write_start_record(StandIn& stand_in, int argc, char** argv) {
  Json arguments = Json::array();
  for (int i = 0; i < argc; ++i) arguments.push_back(argv[i]);
  std::error_code ec;
  const fs::path folder = fs::current_path(ec);
  // Every variable in the order the block holds them; the owner token among them stays in
  // this private folder.
  Json environment = Json::array();
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    environment.push_back(Json::array({entry.substr(0, eq), eq == std::string::npos ? "" : entry.substr(eq + 1)}));
  }
  const Json record = {{"pid", ::getpid()},
                       {"arguments", arguments},
                       {"folder", folder.string()},
                       {"environment", environment}};
  stand_in.write_record("start-" + std::to_string(::getpid()) + ".json", record.dump(2));
  stand_in.append_record("starts.jsonl", Json{{"pid", ::getpid()}});
}

// MIVORA_MANAGED_EXIT: creates "Local\Mivora.Lanbao.Stop.<pid>" and exits once it is set,
// unless the scenario leaves the event out or ignores it.
void watch_stop_event(StandIn& stand_in) {
  const Json s = stand_in.scenario();
  const std::string mode = s.value("stopEvent", std::string("watch"));
  if (mode == "missing") return;
  // A stand-in that cannot start its threads is of no use to a test: it ends at once.
  const auto started = base::spawn_detached([&stand_in, mode, s] {
    sleep_ms(s.value("stopEventDelayMs", std::int64_t{0}));
    const std::string name = "Local\\Mivora.Lanbao.Stop." + std::to_string(::getpid());
    auto created = winport::create_event(name);
    if (!created) {
      stand_in.append_record("events.jsonl", Json{{"pid", ::getpid()}, {"event", "stop_event_failed"}});
      return;
    }
    stand_in.append_record("events.jsonl", Json{{"pid", ::getpid()}, {"event", "stop_event_created"}});
    (void)created->handle.wait();
    stand_in.append_record("events.jsonl", Json{{"pid", ::getpid()}, {"event", "stop_event_set"}});
    if (mode == "ignored") return;
    sleep_ms(stand_in.scenario().value("exitDelayMs", std::int64_t{0}));
    stand_in.append_record("events.jsonl", Json{{"pid", ::getpid()}, {"event", "exit"}});
    std::_Exit(0);
  });
  if (!started) std::abort();
}

void schedule_crash(StandIn& stand_in) {
  const Json s = stand_in.scenario();
  if (!s.contains("crashAfterMs")) return;
  const auto after = s.value("crashAfterMs", std::int64_t{0});
  const auto started = base::spawn_detached([&stand_in, after] {
    sleep_ms(after);
    stand_in.append_record("events.jsonl", Json{{"pid", ::getpid()}, {"event", "crash"}});
    std::_Exit(3);
  });
  if (!started) std::abort();
}

// Each copy is started as the assistant starts a program, and its handle dropped at once:
// the copy runs on, and is reaped as soon as it ends (a zombie would still count as running).
void start_subtitle_children(StandIn& stand_in) {
  const int count = stand_in.scenario().value("subtitleChildren", 0);
  if (count <= 0) return;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) std::abort();
  for (int i = 0; i < count; ++i) {
    auto started = winport::create_kept_process(winport::DetachedProcessRequest{.application = self.string(),
                                                                                .arguments = {kSubtitleChildArgument},
                                                                                .working_directory = {},
                                                                                .creation_flags = winport::kCreateNoWindow,
                                                                                .null_standard_streams = false,
                                                                                .environment = {}});
    if (!started) {
      stand_in.append_record("events.jsonl", Json{{"pid", ::getpid()}, {"event", "subtitle_child_failed"},
                                                  {"error", started.error()}});
      continue;
    }
    stand_in.append_record("events.jsonl",
                           Json{{"pid", ::getpid()}, {"event", "subtitle_child"}, {"child", started->pid()}});
  }
}

// The bridge port is a relay to the HTTP server on a free port of its own, so that every
// connection's bytes can be kept exactly as the client sent them (raw-<n>.bin).
class RawRelay {
 public:
  RawRelay(StandIn& stand_in, std::uint16_t port, int target_port)
      : stand_in_(stand_in), port_(port), target_port_(target_port) {}

  bool listen() {
    listen_fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listen_fd_.valid()) return false;
    int one = 1;
    ::setsockopt(listen_fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    return ::listen(listen_fd_.get(), 64) == 0;
  }

  void run() {
    for (;;) {
      base::UniqueFd client(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client.valid()) continue;
      const int n = ++connections_;
      if (!base::spawn_detached([this, n, fd = std::move(client)]() mutable { relay(n, std::move(fd)); })) std::abort();
    }
  }

 private:
  void relay(int n, base::UniqueFd client) {
    base::UniqueFd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(target_port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!server.valid() || ::connect(server.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    std::string raw;
    pollfd fds[2] = {{client.get(), POLLIN, 0}, {server.get(), POLLIN, 0}};
    char buffer[16384];
    bool client_open = true;
    for (;;) {
      fds[0].events = client_open ? POLLIN : 0;
      if (::poll(fds, 2, -1) < 0) break;
      if (client_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        const ssize_t got = ::recv(client.get(), buffer, sizeof buffer, 0);
        if (got <= 0) {
          client_open = false;
          ::shutdown(server.get(), SHUT_WR);
        } else {
          raw.append(buffer, static_cast<std::size_t>(got));
          stand_in_.write_record("raw-" + std::to_string(n) + ".bin", raw);
          if (::send(server.get(), buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL) != got) break;
        }
      }
      if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t got = ::recv(server.get(), buffer, sizeof buffer, 0);
        if (got <= 0) break;
        if (::send(client.get(), buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL) != got) break;
      }
    }
  }

  StandIn& stand_in_;
  std::uint16_t port_;
  int target_port_;
  base::UniqueFd listen_fd_;
  std::atomic<int> connections_{0};
};

int run(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], kSubtitleChildArgument) == 0) return run_subtitle_child();
  const std::optional<std::uint16_t> bridge = bridge_port();
  if (!bridge) {
    std::fprintf(stderr, "stand-in assistant: QUELTO_TEST_BRIDGE_PORT=\"%s\" is not a port (1-65535)\n",
                 env_or_empty("QUELTO_TEST_BRIDGE_PORT").c_str());
    return 2;
  }
  const fs::path record_dir = env_or_empty("QUELTO_STAND_IN_RECORD_DIR");
  fs::path scenario = env_or_empty("QUELTO_STAND_IN_SCENARIO");
  if (scenario.empty() && !record_dir.empty()) scenario = record_dir / "scenario.json";
  StandIn stand_in(record_dir, scenario);
  write_start_record(stand_in, argc, argv);
  if (env_or_empty("MIVORA_MANAGED_EXIT") == "1") watch_stop_event(stand_in);
  schedule_crash(stand_in);
  start_subtitle_children(stand_in);

  httplib::Server server;
  server.set_logger([&stand_in](const httplib::Request& request, const httplib::Response& response) {
    stand_in.record_request(request, response.status);
  });
  server.Get("/status", [&stand_in](const httplib::Request& request, httplib::Response& response) {
    stand_in.reply(request, response, Json{{"running", true}, {"state", "idle"}});
  });
  add_registered_endpoints(server, stand_in);
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 2;
  RawRelay relay(stand_in, *bridge, port);
  sleep_ms(stand_in.scenario().value("listenDelayMs", std::int64_t{0}));
  if (!relay.listen()) {
    stand_in.append_record("events.jsonl", Json{{"pid", ::getpid()}, {"event", "port_taken"}});
    return 2;
  }
  if (!base::spawn_detached([&server] { server.listen_after_bind(); })) std::abort();
  stand_in.append_record("events.jsonl", Json{{"pid", ::getpid()}, {"event", "serving"}});
  relay.run();
  return 0;
}

}  // namespace
}  // namespace quelto::tools::stand_in

int main(int argc, char** argv) { return quelto::tools::stand_in::run(argc, argv); }
