// The bridge request with and without the check that the server end of the fresh connection
// is the expected process's, against one in-process HTTP server on loopback answering a
// trivial `GET /status`, while 250 extra processes run (each a `sleep`), as on a busy desktop:
// - `PlainAndChecked` alternates a request with no check and one whose check reads this
//   process's own descriptors only (tcp_server_end_held_by; the server is this process), so
//   both see the same load; it also times the check alone, inside the request.
// - `FullTableCheck` is the same request checked the old way, the owner looked up in the whole
//   IPv4 connection table, which reads every process's descriptors (bridge_connection_peer).
// - `RelayWith32Refusals` is one turn of the bridge relay's transfer loop while 32 calls are
//   refused: 32 relay calls started at once at that server, which is not the managed child (a
//   sleeper stands for the child, with its real start and image), each refused by the check on
//   the loop's thread (its own descriptors read, nothing scanned, no runtime lock) and answered
//   unreachable. Timed from the first start to the 32nd answer, so every turn that took them is
//   inside the figure: one turn takes no longer.
// - `RadezerStatus` alternates the plain request, reading its body, with `get_radezer_status`
//   for a managed child that is this process (the server's), which makes that request after
//   asking who listens on the port (twice) and checking its connection; what it costs beyond
//   its request is the difference of the two p50s.
// - `RadezerStatusFullTableOwner` is the same status with the port's owner looked up the old
//   way, in the whole IPv4 listener table, which reads every process's descriptors.
// Each request is timed on its own; the counters are percentiles of single requests, with the
// number of processes and of IPv4 sockets listed (the table the old lookup reads).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/assistant/bridge_client.h"
#include "app/assistant/bridge_relay.h"
#include "app/assistant/bridge_transfers.h"
#include "app/assistant/radezer_status.h"
#include "base/thread.h"
#include "test-support/child_process.h"
#include "winport/tcp_table.h"

namespace quelto::bench {
namespace {

using Clock = std::chrono::steady_clock;
using app::assistant::BridgeConnection;
using app::assistant::BridgeRequest;

constexpr int kExtraProcesses = 250;

double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Sets `<name>_p50_us`, `<name>_p90_us` and `<name>_p99_us` from samples in microseconds
// (sorted in place).
void report_percentiles(benchmark::State& state, const std::string& name, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<std::size_t>(q * us.size()))]; };
  state.counters[name + "_p50_us"] = at(0.50);
  state.counters[name + "_p90_us"] = at(0.90);
  state.counters[name + "_p99_us"] = at(0.99);
}

std::optional<winport::TcpEndpoint> endpoint_of(const std::string& ip, std::uint16_t port) {
  sockaddr_storage storage{};
  auto& in = reinterpret_cast<sockaddr_in&>(storage);
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip.c_str(), &in.sin_addr) != 1) return std::nullopt;
  return winport::tcp_endpoint_of(storage);
}

// The check as a caller that expects the server to be process `pid` makes it.
bool server_end_is(std::uint32_t pid, const BridgeConnection& c) {
  const auto server = endpoint_of(c.peer_ip, c.peer_port);
  const auto client = endpoint_of(c.local_ip, c.local_port);
  if (!server || !client) return false;
  const auto held = winport::tcp_server_end_held_by(pid, *server, *client);
  return held && *held;
}

// The process owning the server's end of `connection` (an IPv4 one), the old way: the row of
// the whole IPv4 connection table whose own end is the peer's address and whose remote end is
// ours, its owner found among every process's descriptors. None when the table is unreadable,
// lists no such row or more than one, or names no process.
std::optional<std::uint32_t> bridge_connection_peer(const BridgeConnection& connection) {
  in_addr peer{};
  in_addr local{};
  if (::inet_pton(AF_INET, connection.peer_ip.c_str(), &peer) != 1 ||
      ::inet_pton(AF_INET, connection.local_ip.c_str(), &local) != 1) {
    return std::nullopt;
  }
  const auto table = winport::read_owner_pid_table(winport::TcpTableClass::owner_pid_connections);
  if (!table) return std::nullopt;
  const std::uint32_t count = (*table)[0];
  std::optional<std::uint32_t> owner;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t* row = &(*table)[1 + 6 * i];
    // The server's socket: its own end is the peer, its remote end ours.
    if (row[1] != peer.s_addr || ntohs(static_cast<std::uint16_t>(row[2])) != connection.peer_port ||
        row[3] != local.s_addr || ntohs(static_cast<std::uint16_t>(row[4])) != connection.local_port) {
      continue;
    }
    if (owner) return std::nullopt;  // one pair, two sockets: nobody can say which is ours
    owner = row[5];
  }
  if (!owner || *owner == 0) return std::nullopt;
  return owner;
}

int process_count() {
  int count = 0;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  while (const dirent* entry = ::readdir(proc)) {
    count += entry->d_name[0] >= '1' && entry->d_name[0] <= '9' ? 1 : 0;
  }
  ::closedir(proc);
  return count;
}

// The stand-in server and the extra processes, for the whole run.
class Setting {
 public:
  bool start() {
    // The sleepers first, started through test-support's child start: each dies with this
    // process should the run end without tear-down.
    for (int i = 0; i < kExtraProcesses; ++i) {
      const pid_t child = quelto::testing::spawn_child("/bin/sleep", {"3600"}, quelto::testing::current_environment(),
                                                       "/dev/null", "/dev/null");
      if (child < 0) return false;
      sleepers_.push_back(child);
    }
    server_.Get("/status", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"ok":true,"running":true,"state":"idle"})", "application/json");
    });
    const int port = server_.bind_to_any_port("127.0.0.1");
    if (port <= 0) return false;
    port_ = static_cast<std::uint16_t>(port);
    auto loop = base::spawn_named("bench-bridge-server", [this] { server_.listen_after_bind(); });
    if (!loop) return false;
    loop_ = std::move(*loop);
    // Bound and listening already: a request now waits in the queue at worst.
    return true;
  }

  void stop() {
    server_.stop();
    loop_.join();
    for (const pid_t pid : sleepers_) (void)quelto::testing::end_child(pid, SIGKILL, std::chrono::seconds(2));
    sleepers_.clear();
  }

  std::uint16_t port() const { return port_; }
  // A process that is not this one: what the relay's calls take for the managed child.
  pid_t sleeper() const { return sleepers_.empty() ? 0 : sleepers_.front(); }

 private:
  httplib::Server server_;
  base::JoinHandle loop_;
  std::uint16_t port_ = 0;
  std::vector<pid_t> sleepers_;
};

Setting& setting() {
  static Setting s;
  return s;
}

BridgeRequest status_request() {
  BridgeRequest request;
  request.path = "/status";
  request.port = setting().port();
  // Plain: no look at the peer (the pairs below set their own check).
  request.admit_peer = quelto::app::assistant::admit_any_peer;
  return request;
}

// The IPv4 sockets listed: each request leaves a connection waiting out its close, and a
// lookup that reads the table reads those too.
int ipv4_rows() {
  std::FILE* table = std::fopen("/proc/net/tcp", "re");
  if (table == nullptr) return 0;
  int lines = 0;
  for (int c = std::fgetc(table); c != EOF; c = std::fgetc(table)) lines += c == '\n' ? 1 : 0;
  std::fclose(table);
  return lines > 0 ? lines - 1 : 0;
}

// One request, timed; false when it did not get its 200.
bool timed_request(const BridgeRequest& request, std::vector<double>& us) {
  const auto start = Clock::now();
  const auto reply = app::assistant::bridge_request(request);
  us.push_back(micros_since(start));
  return reply && reply->status == 200;
}

void PlainAndChecked(benchmark::State& state) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  std::vector<double> plain_us;
  std::vector<double> checked_us;
  std::vector<double> check_us;
  const BridgeRequest plain = status_request();
  BridgeRequest checked = plain;
  checked.admit_peer = [&](const BridgeConnection& c) {
    const auto start = Clock::now();
    const bool admitted = server_end_is(self, c);
    check_us.push_back(micros_since(start));
    return admitted;
  };
  for (auto _ : state) {
    if (!timed_request(plain, plain_us) || !timed_request(checked, checked_us)) {
      state.SkipWithError("a request failed or was refused");
      return;
    }
  }
  state.counters["processes"] = process_count();
  state.counters["ipv4_rows"] = ipv4_rows();
  report_percentiles(state, "plain", plain_us);
  report_percentiles(state, "checked", checked_us);
  report_percentiles(state, "check", check_us);
  state.counters["checked_less_plain_p50_us"] = state.counters["checked_p50_us"] - state.counters["plain_p50_us"];
}
BENCHMARK(PlainAndChecked)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void FullTableCheck(benchmark::State& state) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  std::vector<double> checked_us;
  std::vector<double> check_us;
  int refused = 0;
  BridgeRequest checked = status_request();
  checked.admit_peer = [&](const BridgeConnection& c) {
    const auto start = Clock::now();
    const bool admitted = bridge_connection_peer(c) == self;
    check_us.push_back(micros_since(start));
    refused += admitted ? 0 : 1;
    return admitted;
  };
  for (auto _ : state) {
    // The old lookup gives up on a table that keeps growing under it: counted, not fatal.
    (void)timed_request(checked, checked_us);
  }
  state.counters["refused"] = refused;
  state.counters["processes"] = process_count();
  state.counters["ipv4_rows"] = ipv4_rows();
  report_percentiles(state, "checked", checked_us);
  report_percentiles(state, "check", check_us);
}
BENCHMARK(FullTableCheck)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();

void RelayWith32Refusals(benchmark::State& state) {
  using app::assistant::AssistantProcessIdentity;
  using app::assistant::BridgeRelayResult;
  constexpr int kCalls = 32;
  const auto child = app::assistant::running_process_identity(static_cast<std::uint32_t>(setting().sleeper()));
  if (!child) {
    state.SkipWithError("the stand-in child could not be read");
    return;
  }
  app::assistant::BridgeTransferLoop loop(kCalls);
  std::vector<double> check_us;  // the loop thread's, read once every call is answered
  int lines = 0;
  app::assistant::BridgeRelayDeps deps;
  deps.identity = [child]() -> base::Result<std::optional<AssistantProcessIdentity>> { return child; };
  deps.served_by = [&check_us](std::uint32_t pid, const BridgeConnection& c) {
    const auto start = Clock::now();
    const bool held = app::assistant::connection_served_by(pid, c);
    check_us.push_back(micros_since(start));
    return held;
  };
  deps.log = [&lines](std::string) { ++lines; };
  deps.port = setting().port();
  deps.transfers = &loop;
  const app::assistant::BridgeRelayRequest request{.path = "/status", .method = "GET", .body = std::nullopt};
  std::vector<double> all_us;
  int not_refused = 0;
  for (auto _ : state) {
    std::mutex m;
    std::condition_variable cv;
    int answered = 0;
    const auto start = Clock::now();
    for (int i = 0; i < kCalls; ++i) {
      app::assistant::start_radezer_bridge_request(request, deps, "main", Clock::now(), [&](BridgeRelayResult result) {
        std::lock_guard lock(m);
        ++answered;
        not_refused += !result && result.error() == app::assistant::kBridgeRelayUnreachable ? 0 : 1;
        cv.notify_all();
      });
    }
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return answered == kCalls; })) {
      state.SkipWithError("the calls were not all answered within 10 s");
      return;
    }
    all_us.push_back(micros_since(start));
  }
  state.counters["not_refused"] = not_refused;
  state.counters["log_lines"] = lines;
  state.counters["processes"] = process_count();
  report_percentiles(state, "all_32_refused", all_us);
  report_percentiles(state, "check", check_us);
}
BENCHMARK(RelayWith32Refusals)->Iterations(200)->Unit(benchmark::kMicrosecond)->UseRealTime();
// get_radezer_status as the assistant page polls it, with this process (the server's) as
// the managed child; `port_owner` as given.
app::assistant::StatusDeps status_deps(std::function<app::assistant::BridgePortOwner(std::uint32_t)> port_owner) {
  using app::assistant::AssistantProcessIdentity;
  app::assistant::StatusDeps deps;
  deps.module_on = [] { return true; };
  deps.power_on = [] { return true; };
  deps.identity = []() -> base::Result<std::optional<AssistantProcessIdentity>> {
    return AssistantProcessIdentity{.pid = static_cast<std::uint32_t>(::getpid()), .start_time = 7,
                                    .image_path = "/opt/radezer/runtime/pythonw.exe"};
  };
  deps.child_exited = []() -> base::Result<bool> { return false; };
  deps.updating = [] { return false; };
  deps.exiting = [] { return false; };
  deps.port_owner = std::move(port_owner);
  deps.binding_status = [](bool) { return model::OfficialBindingStatus{}; };
  deps.port = setting().port();
  return deps;
}

// Alternates the plain request, its body read, with the status read over `deps`.
void time_status_against_its_request(benchmark::State& state, const app::assistant::StatusDeps& deps) {
  std::vector<double> plain_us;
  std::vector<double> status_us;
  BridgeRequest plain = status_request();
  plain.read_body = true;
  for (auto _ : state) {
    auto start = Clock::now();
    const auto reply = app::assistant::bridge_request(plain);
    plain_us.push_back(micros_since(start));
    start = Clock::now();
    const auto status = app::assistant::get_radezer_status("main", deps);
    status_us.push_back(micros_since(start));
    if (!reply || reply->status != 200 || status.phase != "ready") {
      state.SkipWithError("the request failed or the status did not read ready");
      return;
    }
  }
  state.counters["processes"] = process_count();
  state.counters["ipv4_rows"] = ipv4_rows();
  report_percentiles(state, "plain", plain_us);
  report_percentiles(state, "status", status_us);
  state.counters["status_less_plain_p50_us"] = state.counters["status_p50_us"] - state.counters["plain_p50_us"];
}

void RadezerStatus(benchmark::State& state) {
  time_status_against_its_request(state, status_deps([](std::uint32_t child) {
                                    return app::assistant::bridge_port_owner(child, setting().port());
                                  }));
}
BENCHMARK(RadezerStatus)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The owner as the whole listener table names it: the process holding the one listener on
// 0.0.0.0 or 127.0.0.1, found among every process's descriptors.
app::assistant::BridgePortOwner full_table_owner(std::uint16_t port) {
  using Owner = app::assistant::BridgePortOwner;
  const auto table = winport::read_owner_pid_table(winport::TcpTableClass::owner_pid_listener);
  if (!table) return Owner{Owner::Kind::unknown, 0};
  std::optional<std::uint32_t> owner;
  for (std::uint32_t i = 0; i < (*table)[0]; ++i) {
    const std::uint32_t* row = &(*table)[1 + 6 * i];
    const std::uint32_t address = ntohl(row[1]);
    if (ntohs(static_cast<std::uint16_t>(row[2])) != port || (address != INADDR_ANY && address != INADDR_LOOPBACK)) {
      continue;
    }
    if (owner) return Owner{Owner::Kind::unknown, 0};
    owner = row[5];
  }
  return owner ? Owner{Owner::Kind::single, *owner} : Owner{Owner::Kind::not_listening, 0};
}

void RadezerStatusFullTableOwner(benchmark::State& state) {
  time_status_against_its_request(state, status_deps([](std::uint32_t) { return full_table_owner(setting().port()); }));
}
BENCHMARK(RadezerStatusFullTableOwner)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quelto::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!quelto::bench::setting().start()) {
    std::fprintf(stderr, "the server or the extra processes could not be started\n");
    quelto::bench::setting().stop();
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  quelto::bench::setting().stop();
  return 0;
}
