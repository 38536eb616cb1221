// The command bridge as a window meets it, over loopback HTTP with libcurl: a trivial sync
// command answered directly (?wait=1) and through the 202 + event-stream route (latency
// percentiles per round trip), and 10,000 events fanned out to two windows' streams.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/dispatcher.h"
#include "base/json/reader.h"
#include "base/paths.h"
#include "bench/bench_stats.h"
#include "shell/shell.h"

namespace quelto::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Every benchmark that goes through the shell calls this one command, and its handler always
// answers with the null result, so the timings measure the bridge and not the work of the command.
constexpr const char* kCommand = "get_local_attendance_available";

// A shell with the real dispatcher over one trivial sync command, its loop on a thread.
class BenchShell {
 public:
  // Each shell gets its own fresh temporary directory as local app data, and the destructor
  // deletes it; mkdtemp fills in the XXXXXX suffix in place, and if that fails the run aborts.
  // Port 0 leaves the choice of port to the shell, so url() and origin() must ask the shell for
  // its origin.
  BenchShell() {
    std::string pattern = (fs::temp_directory_path() / "quelto-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    app::commands::CommandRegistry registry;
    registry.add_call(kCommand, [](const app::commands::CommandCall&) { return app::commands::null_result(); });
    dispatcher_ = std::make_shared<app::commands::CommandDispatcher>(std::move(registry));

    shell::ShellOptions options;
    options.local_app_data = dir_;
    options.port = 0;
    shell::ShellBuilder builder;
    builder.invoke_handler(app::commands::CommandDispatcher::shell_handler(dispatcher_));
    auto built = builder.build(shell::generate_context(shell::embedded_asset_table()), options);
    if (!built) std::abort();
    shell_ = std::move(*built);
    // The run loop blocks, so it gets its own thread; its run event callback does nothing.
    loop_ = std::thread([this] { (void)shell_->run([](const shell::RunEvent&) {}); });
    // The second window, once the loop has made the main one.
    shell::WindowConfig capsule;
    capsule.label = "ai-capsule";
    capsule.title = "ai-capsule";
    // create_window is retried up to 200 times, 10 ms apart, which gives the loop about two
    // seconds to start.
    for (int i = 0; i < 200 && !shell_->create_window(capsule); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // request_exit must come before join, because the loop thread returns only once run() ends.
  ~BenchShell() {
    shell_->request_exit(0);
    loop_.join();
    shell_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string url(const std::string& path) const { return shell_->origin() + path; }
  std::string origin() const { return shell_->origin(); }
  // The window's token, once the endpoint file names it.
  std::string token(const std::string& label) const {
    // The endpoint file is polled up to 500 times, 10 ms apart, about five seconds in all; if no
    // token ever shows up the run aborts rather than sending requests without credentials.
    for (int i = 0; i < 500; ++i) {
      if (std::string t = read_token(label); !t.empty()) return t;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::abort();
  }
  shell::Shell& shell() { return *shell_; }

 private:
  std::string read_token(const std::string& label) const {
    std::ifstream in(shell_->endpoint_file());
    std::stringstream text;
    text << in.rdbuf();
    auto doc = base::json::parse(text.str());
    const auto* t = doc ? doc->get("tokens") : nullptr;
    t = t ? t->get(label) : nullptr;
    // An empty string here means the file is missing, is not JSON, or has no string at
    // tokens.<label>; token() reads the empty string as "not written yet".
    return t && t->as_string() ? *t->as_string() : std::string();
  }

  fs::path dir_;
  std::shared_ptr<app::commands::CommandDispatcher> dispatcher_;
  std::unique_ptr<shell::Shell> shell_;
  std::thread loop_;
};

BenchShell& bench_shell() {
  // The shell is built on first use, shared by every benchmark, and never deleted, so ~BenchShell
  // never runs.
  static BenchShell* s = new BenchShell;  // lives to the end of the run
  return *s;
}

// This is the libcurl write callback; it returns size * n to tell libcurl that every byte was
// taken.
std::size_t append_body(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One window's POST client, its connection kept alive between calls.
class Invoker {
 public:
  // token() may block until the endpoint file names this window. The header list is only pointed
  // to by the handle, so it is kept in headers_ and freed only in the destructor. Every POST sends
  // the same "{}" body.
  explicit Invoker(const std::string& label) {
    BenchShell& s = bench_shell();
    curl_ = curl_easy_init();
    headers_ = curl_slist_append(headers_, ("Authorization: Bearer " + s.token(label)).c_str());
    headers_ = curl_slist_append(headers_, ("Origin: " + s.origin()).c_str());
    headers_ = curl_slist_append(headers_, "Content-Type: application/json");
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, "{}");
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body_);
  }
  ~Invoker() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(curl_);
  }
  // POSTs to `path`; the status, the body in body().
  long post(const std::string& path) {
    body_.clear();
    const std::string url = bench_shell().url(path);
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    // A transport failure comes back as status 0, which matches no status the benchmarks expect.
    if (curl_easy_perform(curl_) != CURLE_OK) return 0;
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }
  const std::string& body() const { return body_; }

 private:
  CURL* curl_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string body_;
};

// A window's event stream, read with libcurl on a thread of its own.
class EventStream {
 public:
  // The constructor blocks until the ": connected" line has arrived, so the stream is open before
  // any benchmark emits events to it.
  explicit EventStream(const std::string& label) : token_(bench_shell().token(label)) {
    thread_ = std::thread([this] { run(); });
    wait_for(": connected", 0);
  }
  ~EventStream() {
    // stop_ is set before the emit, so the chunk the emit produces makes on_data return 0; libcurl
    // then aborts the transfer and run() returns.
    stop_ = true;
    bench_shell().shell().emit("bench-stop", "null");  // wakes the reader so it can end
    thread_.join();
  }
  // Waits until `needle` has arrived at or after byte `from`; the offset just past it.
  std::size_t wait_for(const std::string& needle, std::size_t from) {
    std::unique_lock lock(m_);
    std::size_t at = std::string::npos;
    // The predicate stores where the needle was found in `at`; if the stream has ended it stops
    // waiting without a match.
    cv_.wait(lock, [&] { return (at = text_.find(needle, from)) != std::string::npos || ended_; });
    // For example, with text "abc: connected" and needle ": connected", the match is at 3 and the
    // result is 3 + 11 = 14. After the stream ends without a match, the result is the whole text
    // length.
    return at == std::string::npos ? text_.size() : at + needle.size();
  }
  // Waits until `n` occurrences of the counted text have arrived since count().
  void wait_count(std::size_t n) {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return counted_ >= n || ended_; });
  }
  // Counts the occurrences of `needle` that arrive from now on.
  void count(const std::string& needle) {
    std::lock_guard lock(m_);
    counting_ = needle;
    counted_ = 0;
    // Scanning starts at the current end of the text, so occurrences that arrived earlier are
    // never counted.
    scan_from_ = text_.size();
  }

 private:
  static std::size_t on_data(char* data, std::size_t size, std::size_t n, void* self_ptr) {
    auto* self = static_cast<EventStream*>(self_ptr);
    {
      std::lock_guard lock(self->m_);
      self->text_.append(data, size * n);
      // scan_from_ moves forward only past a complete match, so a needle split across two chunks
      // is still found once its second part arrives, and no match is counted twice.
      if (!self->counting_.empty()) {
        for (std::size_t at = self->text_.find(self->counting_, self->scan_from_); at != std::string::npos;
             at = self->text_.find(self->counting_, self->scan_from_)) {
          ++self->counted_;
          self->scan_from_ = at + self->counting_.size();
        }
      }
    }
    self->cv_.notify_all();
    // Returning fewer bytes than libcurl delivered makes it abort the transfer; this is how a stop
    // takes effect.
    return self->stop_ ? 0 : size * n;
  }
  void run() {
    CURL* curl = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + token_).c_str());
    const std::string url = bench_shell().url("/ipc/events");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    // This blocks for as long as the stream stays open.
    curl_easy_perform(curl);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    std::lock_guard lock(m_);
    // Setting ended_ wakes any wait_for or wait_count caller, so none is left waiting forever on a
    // stream that has closed.
    ended_ = true;
    cv_.notify_all();
  }

  std::string token_;
  // m_ guards text_, counting_, counted_, scan_from_ and ended_, which the reader thread and the
  // benchmark thread share.
  std::mutex m_;
  std::condition_variable cv_;
  std::string text_;
  std::string counting_;
  std::size_t counted_ = 0;
  std::size_t scan_from_ = 0;
  bool ended_ = false;
  // stop_ is atomic because the destructor writes it while on_data reads it without holding the
  // lock.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The dispatcher alone: a call handed over as the shell does, its reply awaited.
void BM_DispatchInProcess(benchmark::State& state) {
  // No HTTP is involved here: the call is built the way the shell would build it and handed
  // straight to the dispatcher.
  app::commands::CommandRegistry registry;
  registry.add_call(kCommand, [](const app::commands::CommandCall&) { return app::commands::null_result(); });
  app::commands::CommandDispatcher dispatcher(std::move(registry));
  std::mutex m;
  std::condition_variable cv;
  bool answered = false;
  std::vector<double> us;
  for (auto _ : state) {
    const auto start = Clock::now();
    shell::Invocation call;
    call.command = kCommand;
    call.window_label = "main";
    call.reply = shell::Reply(kCommand, [&](bool, std::string) {
      std::lock_guard lock(m);
      answered = true;
      cv.notify_all();
    });
    dispatcher.dispatch(std::move(call));
    std::unique_lock lock(m);
    // The wait predicate also covers a reply that arrives before the wait begins; answered is
    // reset while the lock is still held, ready for the next iteration.
    cv.wait(lock, [&] { return answered; });
    answered = false;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  report_percentiles(state, us);
}
// The work runs on other threads, so wall-clock time is measured instead of the CPU time of the
// benchmark thread.
BENCHMARK(BM_DispatchInProcess)->UseRealTime();

void BM_RoundTripWait(benchmark::State& state) {
  Invoker invoker("main");
  const std::string path = std::string("/ipc/invoke/") + kCommand + "?wait=1";
  std::vector<double> us;
  for (auto _ : state) {
    const auto start = Clock::now();
    const long status = invoker.post(path);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    // The status check runs after the time has been recorded, so the check does not count toward
    // the latency.
    if (status != 200 || invoker.body() != "null") state.SkipWithError("unexpected answer");
  }
  report_percentiles(state, us);
}
BENCHMARK(BM_RoundTripWait)->UseRealTime();

void BM_RoundTripEvent(benchmark::State& state) {
  Invoker invoker("main");
  EventStream events("main");
  const std::string path = std::string("/ipc/invoke/") + kCommand;
  std::vector<double> us;
  // offset carries over between iterations, so each wait searches only the text that came after
  // the previous match.
  std::size_t offset = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (invoker.post(path) != 202) state.SkipWithError("no 202");
    const std::string& body = invoker.body();  // {"callId":"..."}
    const std::size_t id_at = body.find(":\"");
    // This strips the `:"` before the id and the `"}` after it. For {"callId":"c7"}, 15 bytes
    // long, id_at is 9, and substr(11, 15 - 9 - 4 = 2) gives c7.
    const std::string call_id = body.substr(id_at + 2, body.size() - id_at - 4);
    offset = events.wait_for("\"callId\":\"" + call_id + "\",\"ok\":true,\"result\":null", offset);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  report_percentiles(state, us);
}
BENCHMARK(BM_RoundTripEvent)->UseRealTime();

void BM_EventFanOutToTwoWindows(benchmark::State& state) {
  constexpr std::size_t kEvents = 10000;
  EventStream main("main");
  EventStream capsule("ai-capsule");
  const std::string payload = R"({"phase":"ready","remoteModel":"rc001","batteryLevel":87})";
  for (auto _ : state) {
    // Counting is restarted before the emits, so each iteration counts only its own 10,000 events,
    // once per "event:" line.
    main.count("event: bench-fanout");
    capsule.count("event: bench-fanout");
    for (std::size_t i = 0; i < kEvents; ++i) bench_shell().shell().emit("bench-fanout", payload);
    main.wait_count(kEvents);
    capsule.wait_count(kEvents);
  }
  // Each event reaches two windows: for 3 iterations this gives 3 × 10,000 × 2 = 60,000 items.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEvents * 2));
}
BENCHMARK(BM_EventFanOutToTwoWindows)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quelto::bench

int main(int argc, char** argv) {
  // The global curl setup must come before any handle is created; the shell and its handles are
  // only made inside the benchmarks, so the order holds.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  curl_global_cleanup();
  return 0;
}
