// The bridge relay's back-end cost for the long replies pages ask for, against an in-process
// cpp-httplib server on loopback that stands for the managed child (every connection's peer
// is admitted):
// - `OneMiBList`: `send_radezer_bridge_request` as a window calls it, through the command
//   dispatcher, for `GET /mcp-services` answered with 1,024 services of about 1 KiB (1 MiB):
//   from the dispatch to the reply's event text ready for the window's stream. Alternated
//   with the bare transfer of the same reply (`bridge_request`, its body read), so that what
//   the back end adds is the difference of the two.
// - `SmallCallBeside32Dense`: 32 calls whose replies are dense 8 MiB documents (several
//   hundred thousand small objects each) started at once on a loop of their own (33 places),
//   then, once the server has all 32 requests, one call with a 1 s time limit for a small
//   reply. Reports when the small call was answered and how, when the last dense one was, how
//   many read a time-out, and the process's peak resident memory above what it held before
//   the burst.

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <thread>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/assistant/bridge_client.h"
#include "app/assistant/bridge_relay.h"
#include "app/assistant/bridge_transfers.h"
#include "app/commands/assistant_commands.h"
#include "app/commands/dispatcher.h"
#include "base/json/reader.h"
#include "base/thread.h"
#include "bench/bench_stats.h"
#include "shell/event_hub.h"
#include "shell/ipc.h"

namespace quelto::bench {
namespace {

using Clock = std::chrono::steady_clock;
using app::assistant::AssistantProcessIdentity;
using app::assistant::BridgeRelayResult;

double millis_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// 1,024 services as the MCP page lists them, each about 1 KiB with its tools.
std::string mcp_list() {
  std::string s = R"({"ok":true,"pending":[],"services":[)";
  for (int i = 0; i < 1024; ++i) {
    if (i != 0) s += ',';
    const std::string n = std::to_string(i);
    std::string service = R"({"id":"svc-)" + n + R"(","name":"服务 )" + n +
                          R"(","command":"npx","args":["-y","@scope/server-)" + n +
                          R"("],"env":{"TOKEN":"abcdef0123456789"},"enabled":true,"connected":true,"tested":true,)"
                          R"("allowed_tools":["echo","search"],"tools":[)";
    for (int t = 0; service.size() < 980; ++t) {
      if (t != 0) service += ',';
      service += R"({"name":"tool_)" + std::to_string(t) + R"(","description":"回显文字，按原样返回输入"})";
    }
    s += service + "]}";
  }
  return s + "]}";
}

// Small objects up to just under the relay's 8 MiB cap.
std::string dense_document() {
  std::string s = "[";
  for (int i = 0; s.size() < app::assistant::kBridgeRelayMaxReplyBytes - 64; ++i) {
    if (i != 0) s += ',';
    s += R"({"i":)" + std::to_string(i) + R"(,"on":true})";
  }
  return s + "]";
}

// The stand-in bridge: each body is made once and streamed from that one copy.
class Server {
 public:
  bool start() {
    add("/mcp-services", std::make_shared<const std::string>(mcp_list()));
    add("/dense", std::make_shared<const std::string>(dense_document()));
    add("/small", std::make_shared<const std::string>(R"({"ok":true})"));
    // Every call of the burst gets a thread: the server is not what is measured.
    server_.new_task_queue = [] { return new httplib::ThreadPool(48); };
    const int port = server_.bind_to_any_port("127.0.0.1");
    if (port <= 0) return false;
    port_ = static_cast<std::uint16_t>(port);
    auto loop = base::spawn_named("bench-relay-server", [this] { server_.listen_after_bind(); });
    if (!loop) return false;
    loop_ = std::move(*loop);
    return true;
  }
  void stop() {
    server_.stop();
    loop_.join();
  }
  std::uint16_t port() const { return port_; }
  // The requests for `path` received so far.
  int received(const std::string& path) const {
    std::lock_guard lock(m_);
    const auto it = received_.find(path);
    return it == received_.end() ? 0 : it->second;
  }

 private:
  void add(const std::string& path, std::shared_ptr<const std::string> body) {
    server_.Get(path, [this, path, body](const httplib::Request&, httplib::Response& res) {
      {
        std::lock_guard lock(m_);
        ++received_[path];
      }
      res.set_content_provider(body->size(), "application/json",
                               [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 sink.write(body->data() + offset, std::min<std::size_t>(length, 1 << 16));
                                 return true;
                               });
    });
  }

  httplib::Server server_;
  base::JoinHandle loop_;
  std::uint16_t port_ = 0;
  mutable std::mutex m_;
  std::map<std::string, int> received_;
};

Server& server() {
  static Server s;
  return s;
}

// This process stands for the child, and whoever answers on the port is taken for it.
app::assistant::BridgeRelayDeps relay_deps() {
  app::assistant::BridgeRelayDeps deps;
  const AssistantProcessIdentity self{.pid = static_cast<std::uint32_t>(::getpid()), .start_time = 7,
                                      .image_path = "/opt/radezer/runtime/pythonw.exe"};
  deps.identity = [self]() -> base::Result<std::optional<AssistantProcessIdentity>> { return self; };
  deps.served_by = [](std::uint32_t, const app::assistant::BridgeConnection&) { return true; };
  deps.process_now = [self](std::uint32_t) -> std::optional<AssistantProcessIdentity> { return self; };
  deps.origin = [] { return std::string("http://127.0.0.1:17931"); };
  deps.log = [](std::string) {};
  deps.port = server().port();
  return deps;
}

// One call's reply, waited for.
struct Answer {
  std::mutex m;
  std::condition_variable cv;
  std::optional<std::pair<bool, std::string>> got;

  void set(bool ok, std::string text) {
    std::lock_guard lock(m);
    got.emplace(ok, std::move(text));
    cv.notify_all();
  }
  bool wait(std::chrono::seconds limit) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, limit, [this] { return got.has_value(); });
  }
};

void OneMiBList(benchmark::State& state) {
  app::commands::CommandRegistry registry;
  app::commands::register_assistant_commands(
      registry, app::commands::AssistantCommandDeps{.status = {}, .chat = {}, .binding = nullptr, .bridge_relay = relay_deps()});
  app::commands::CommandDispatcher dispatcher(std::move(registry));
  auto args = base::json::parse(R"({"path":"/mcp-services","timeoutMs":70000})");
  const app::assistant::BridgeRequest bare{.path = "/mcp-services",
                                           .read_body = true,
                                           .max_reply_bytes = app::assistant::kBridgeRelayMaxReplyBytes,
                                           .port = server().port(),
                                           .admit_peer = app::assistant::admit_any_peer};
  std::vector<double> relayed_us;
  std::vector<double> bare_us;
  std::size_t event_bytes = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    const auto reply = app::assistant::bridge_request(bare);
    bare_us.push_back(millis_since(start) * 1000);
    if (!reply || reply->status != 200) {
      state.SkipWithError("the bare transfer failed");
      return;
    }

    auto answer = std::make_shared<Answer>();
    shell::Invocation call;
    call.command = "send_radezer_bridge_request";
    call.window_label = "main";
    call.args.json = *args;
    // What the shell does with the answer: the window's "ipc-reply" event.
    call.reply = shell::Reply(call.command, [answer](bool ok, std::string json) {
      std::string data = R"({"callId":"0123456789abcdef","ok":)" + std::string(ok ? "true,\"result\":" : "false,\"error\":");
      data += json;
      data += '}';
      answer->set(ok, shell::format_sse_event(shell::kIpcReplyEvent, data));
    });
    start = Clock::now();
    dispatcher.dispatch(std::move(call));
    if (!answer->wait(std::chrono::seconds(60)) || !answer->got->first) {
      state.SkipWithError("the relayed call failed");
      return;
    }
    relayed_us.push_back(millis_since(start) * 1000);
    event_bytes = answer->got->second.size();
  }
  dispatcher.shutdown();
  state.counters["event_bytes"] = static_cast<double>(event_bytes);
  report_percentiles(state, relayed_us);
  std::vector<double> bare_sorted = bare_us;
  std::sort(bare_sorted.begin(), bare_sorted.end());
  state.counters["transfer_p50_us"] = bare_sorted[bare_sorted.size() / 2];
  state.counters["beyond_transfer_p50_us"] = state.counters["p50_us"] - state.counters["transfer_p50_us"];
}
BENCHMARK(OneMiBList)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();

// The process's resident memory now and at its peak since the last reset, in MiB.
double status_mib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::stod(line.substr(std::string(field).size())) / 1024.0;
  }
  return 0;
}
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

void SmallCallBeside32Dense(benchmark::State& state) {
  constexpr int kDense = 32;
  std::vector<double> small_ms;
  std::vector<double> last_dense_ms;
  std::vector<double> peak_mib;
  int small_failed = 0;
  int dense_timed_out = 0;
  int dense_failed = 0;
  for (auto _ : state) {
    // Room for the burst and the small call.
    app::assistant::BridgeTransferLoop loop(kDense + 1);
    app::assistant::BridgeRelayDeps deps = relay_deps();
    deps.transfers = &loop;
    const double before_mib = status_mib("VmRSS:");
    reset_peak_memory();

    std::mutex m;
    std::condition_variable cv;
    int dense_answered = 0;
    std::optional<BridgeRelayResult> small;
    double small_at = 0;
    double last_dense_at = 0;
    const auto start = Clock::now();
    const app::assistant::BridgeRelayRequest dense{
        .path = "/dense", .method = "GET", .body = std::nullopt, .timeout = std::chrono::seconds(60)};
    for (int i = 0; i < kDense; ++i) {
      app::assistant::start_radezer_bridge_request(dense, deps, "main", Clock::now(), [&](BridgeRelayResult result) {
        std::lock_guard lock(m);
        ++dense_answered;
        last_dense_at = millis_since(start);
        if (!result) {
          ++(result.error() == app::assistant::kBridgeRelayTimedOut ? dense_timed_out : dense_failed);
        }
        cv.notify_all();
      });
    }
    // The small call comes once the server has every dense request: its connection is not
    // one of 33 opened at once, which the server's listen queue would make wait for TCP's
    // retry of the opening, a second later.
    const int dense_before = server().received("/dense");
    while (server().received("/dense") < dense_before + kDense) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto small_start = Clock::now();
    const app::assistant::BridgeRelayRequest quick{
        .path = "/small", .method = "GET", .body = std::nullopt, .timeout = std::chrono::seconds(1)};
    app::assistant::start_radezer_bridge_request(quick, deps, "main", Clock::now(), [&](BridgeRelayResult result) {
      std::lock_guard lock(m);
      small_at = millis_since(small_start);
      small = std::move(result);
      cv.notify_all();
    });
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, std::chrono::minutes(5), [&] { return small && dense_answered == kDense; })) {
      state.SkipWithError("the calls were not all answered within 5 minutes");
      return;
    }
    small_failed += *small ? 0 : 1;
    small_ms.push_back(small_at);
    last_dense_ms.push_back(last_dense_at);
    peak_mib.push_back(status_mib("VmHWM:") - before_mib);
  }
  auto median = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["small_answered_ms_p50"] = median(small_ms);
  state.counters["small_answered_ms_max"] = small_ms.back();
  state.counters["small_failed"] = small_failed;
  state.counters["last_dense_ms_p50"] = median(last_dense_ms);
  state.counters["dense_timed_out"] = dense_timed_out;
  state.counters["dense_failed"] = dense_failed;
  state.counters["peak_mib_above_start_p50"] = median(peak_mib);
  state.counters["peak_mib_above_start_max"] = peak_mib.back();
}
BENCHMARK(SmallCallBeside32Dense)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quelto::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!quelto::bench::server().start()) {
    std::fprintf(stderr, "the stand-in bridge could not be started\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  quelto::bench::server().stop();
  return 0;
}
