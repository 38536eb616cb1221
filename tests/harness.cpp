/*
 * Launches the program under test in a private per-session folder with an isolated environment,
 * then observes and drives it from outside. It reads the shared log file, polls an endpoint file
 * for the shell's HTTP origin and window tokens, sends JSON lines over a Unix control socket, and
 * makes HTTP calls. Session owns the folder and hands out numbered paths. Each Process spawns one
 * child with session_env, keeps only its own pid's log lines, and kills and reaps a still-running
 * child on destruction. EventStream buffers the /ipc/events stream on a background thread, and
 * waiters watch that buffer under a mutex and condition variable. Further helpers start the
 * component server, run tools to completion, manage process groups and prepare assistant runs.
 */
#include "tests/harness.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "test-support/free_port.h"

// The inherited environment that session_env copies from.
extern char** environ;

namespace quelto::blackbox {
namespace {

using Clock = std::chrono::steady_clock;
using quelto::testing::read_file;
using quelto::testing::try_reap;
// The poll interval for socket connects, log waits and control retries.
constexpr auto kPoll = std::chrono::milliseconds(10);

// Variables a run must never inherit from the environment the tests run in.
constexpr const char* kIsolated[] = {
    "APPDATA",           "LOCALAPPDATA",        "XDG_RUNTIME_DIR",     "TMPDIR",
    "QUELTO_GATT_LOG",   "QUELTO_SHELL_PORT",   "QUELTO_SHELL_BROWSER", "QUELTO_SIM_CONTROL",
    "QUELTO_SIM_SCENARIO", "QUELTO_CLOUD_ACCOUNT_BASE", "QUELTO_CLOUD_AUTOMATION_BASE",
    "USERPROFILE",       "QUELTO_TEST_BRIDGE_PORT",
};

// getline strips each '\n'. A trailing newline adds no empty line, and empty text gives an empty
// vector.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void make_private_dir(const fs::path& dir) {
  fs::create_directories(dir);
  // The replace option sets exactly owner read, write and execute, whatever the umask.
  // create_directories does not fail if the folder already exists.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
}

// The map is filled in order: fixed session values, then the optional ones, then options.env,
// which wins because it is assigned last. Inherited entries are kept only if their name is neither
// isolated nor set in the map. The map is appended afterwards, sorted by name.
std::vector<std::string> session_env(const Session& session, const fs::path& control, const LaunchOptions& options,
                                     const std::optional<fs::path>& scenario) {
  std::map<std::string, std::string> vars = {
      {"APPDATA", session.roaming().string()},
      {"LOCALAPPDATA", session.local().string()},
      {"XDG_RUNTIME_DIR", session.runtime().string()},
      {"TMPDIR", session.temp().string()},
      {"USERPROFILE", (session.dir() / "profile").string()},
      {"QUELTO_SHELL_PORT", "0"},
      {"QUELTO_SHELL_BROWSER", "none"},
      {"QUELTO_TEST_BRIDGE_PORT", std::to_string(session.bridge_port())},
  };
  // An empty control path, as run_to_end passes, leaves QUELTO_SIM_CONTROL unset. Because the name
  // is isolated, it is not inherited either.
  if (!control.empty()) vars["QUELTO_SIM_CONTROL"] = control.string();
  if (options.gatt_log) vars["QUELTO_GATT_LOG"] = session.log_path().string();
  if (scenario) vars["QUELTO_SIM_SCENARIO"] = scenario->string();
  for (const auto& [name, value] : options.env) vars[name] = value;

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // The name is everything before the first '='. An entry with no '=' uses the whole string as
    // its name.
    const std::string name = entry.substr(0, entry.find('='));
    const bool isolated = std::find_if(std::begin(kIsolated), std::end(kIsolated),
                                       [&](const char* v) { return name == v; }) != std::end(kIsolated);
    if (!isolated && !vars.count(name)) env.push_back(entry);
  }
  for (const auto& [name, value] : vars) env.push_back(name + "=" + value);
  return env;
}

// Marked, so that a retry can tell "the run said no" from "no answer".
Json transport_error(const std::string& what) { return Json{{"ok", false}, {"error", what}, {"transport", true}}; }

// One JSON line to the Unix socket at `path`, one line back.
Json control_round_trip(const fs::path& path, const std::string& line) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The test uses >= because sun_path must keep room for the terminating NUL. The zeroed addr plus
  // copying at most size-1 bytes keeps that NUL in place.
  if (path.string().size() >= sizeof addr.sun_path) return transport_error("socket path too long");
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);

  // The deadline bounds only the connect attempts. The receive timeout is set separately below.
  const auto deadline = Clock::now() + kPatience;
  int fd = -1;
  // The socket appears once the world has started; keep trying until then.
  for (;;) {
    // A fresh socket is made for each attempt, because POSIX leaves a socket's state unspecified
    // after a failed connect.
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return transport_error("socket failed");
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
    ::close(fd);
    fd = -1;
    if (Clock::now() >= deadline) return transport_error("control socket not reachable");
    std::this_thread::sleep_for(kPoll);
  }
  timeval tv{};
  // duration_cast truncates to whole seconds, so a 2500 ms patience gives a 2 s receive timeout.
  tv.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kPatience).count();
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  const std::string request = line + "\n";
  std::size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the test process.
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      return transport_error("send failed");
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buf[4096];
  // Reads only until the first newline and ignores anything after it. A return of n <= 0 covers
  // both the peer closing and the receive timeout.
  while (answer.find('\n') == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto end = answer.find('\n');
  if (end == std::string::npos) return transport_error("no answer line");
  // With exceptions off, bad JSON gives a discarded value instead of a throw.
  Json parsed = Json::parse(answer.substr(0, end), nullptr, false);
  if (parsed.is_discarded()) return transport_error("answer is not JSON: " + answer.substr(0, end));
  return parsed;
}

HttpReply reply_of(const httplib::Result& r) {
  // No response at all maps to a default-constructed HttpReply.
  if (!r) return {};
  return HttpReply{r->status, r->body};
}

}  // namespace

// Returns the whole text as the message and leaves pid at its default when " pid=" or the build
// prefix is missing, or they are out of order. For example, "T pid=42 <prefix>ready" gives pid 42
// and message "ready".
LogLine parse_log_line(const std::string& text) {
  LogLine line;
  line.text = text;
  line.message = text;
  // "<time> pid=<n> <build information> <message>"
  const auto pid_at = text.find(" pid=");
  const auto build_at = text.find(kBuildPrefix);
  if (pid_at == std::string::npos || build_at == std::string::npos || build_at < pid_at) return line;
  try {
    // The +5 skips " pid=". stol stops at the first non-digit, so "42 ver=…" yields 42; text with
    // no digits throws and is caught.
    line.pid = std::stol(text.substr(pid_at + 5));
  } catch (const std::exception&) {
    return line;
  }
  line.message = text.substr(build_at + kBuildPrefix.size());
  return line;
}

Json HttpReply::json() const {
  // A body that is not JSON yields a null Json.
  Json parsed = Json::parse(body, nullptr, false);
  return parsed.is_discarded() ? Json() : parsed;
}

std::string read_text(const fs::path& path) {
  // Binary mode keeps the bytes unchanged. A missing file gives an empty range and so an empty
  // string.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<Json> json_lines(const fs::path& file) {
  std::vector<Json> lines;
  std::istringstream in(read_text(file));
  for (std::string line; std::getline(in, line);) {
    // Blank lines are skipped. Unparsable lines are kept as discarded values, so the count equals
    // the number of non-empty lines.
    if (!line.empty()) lines.push_back(Json::parse(line, nullptr, false));
  }
  return lines;
}

bool process_alive(long pid) {
  // Signal 0 only tests whether the process exists, and a zombie still exists. So the state letter
  // in /proc/<pid>/stat decides: it sits two characters after the last ')', and rfind is used
  // because the command name may itself contain ')'.
  if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  const std::string stat = read_text(fs::path("/proc") / std::to_string(pid) / "stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

Json status_of(const Process& app) {
  const HttpReply reply = app.invoke("get_radezer_status");
  // A non-200 reply becomes an object holding the status and body, so failure output shows what
  // came back.
  return reply.status == 200 ? reply.json() : Json{{"http", reply.status}, {"body", reply.body}};
}

// Keeps letters, digits and -_.!~*'() and writes every other byte as % plus two uppercase hex
// digits. For example, a space becomes %20 and '/' becomes %2F.
std::string encode_uri_component(std::string_view text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // Iterating as unsigned char keeps bytes of 128 and above valid for isalnum and for the shifts
  // below.
  for (unsigned char c : text) {
    if (std::isalnum(c) || std::strchr("-_.!~*'()", c) != nullptr) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// --- Session -----------------------------------------------------------------------------

Session::Session() : bridge_port_(quelto::testing::free_loopback_port()) {
  // An empty folder path or a bridge port of 0 cannot be used. Throwing stops the fixture, and so
  // the test, before any launch.
  if (dir_.empty()) throw std::runtime_error("no session folder");
  if (bridge_port_ == 0) throw std::runtime_error("no free loopback port for the bridge");
  for (const auto& d : {roaming(), local(), runtime(), temp(), dir_ / "profile"}) make_private_dir(d);
}

Session::~Session() = default;

fs::path Session::fresh_path(std::string_view stem, std::string_view suffix) {
  // One counter is shared by every stem, so names stay unique within the session. For example:
  // control-1.sock, stdout-2.txt, stderr-3.txt.
  return dir_ / (std::string(stem) + "-" + std::to_string(++counter_) + std::string(suffix));
}

std::vector<LogLine> Session::log_lines(const std::optional<fs::path>& file) const {
  std::vector<LogLine> lines;
  // With no file given, this reads log_path().
  for (const auto& text : split_lines(read_file(file.value_or(log_path())))) lines.push_back(parse_log_line(text));
  return lines;
}

// --- Process -----------------------------------------------------------------------------

Process::Process(Session& session, LaunchOptions options) : session_(session), options_(std::move(options)) {
  // Four of these paths are numbered from the shared counter, so two Process objects in one
  // session never share a control socket or an output file.
  control_ = session_.fresh_path("control", ".sock");
  stdout_ = session_.fresh_path("stdout", ".txt");
  stderr_ = session_.fresh_path("stderr", ".txt");
  // Decides which file lines() reads: the override log when gatt_log is set, otherwise the default
  // log.
  log_ = options_.gatt_log ? session_.log_path() : session_.default_log_path();
  std::optional<fs::path> scenario;
  if (options_.scenario) {
    scenario = session_.fresh_path("scenario", ".json");
    // The scenario is written before spawning, so it exists when the child starts.
    std::ofstream(*scenario, std::ios::binary) << *options_.scenario;
  }
  pid_ = spawn_child(QUELTO_BINARY, options_.args, session_env(session_, control_, options_, scenario), stdout_, stderr_);
}

// Ensures no child outlives its Process, even after a failed assertion.
Process::~Process() { kill(); }

std::vector<LogLine> Process::lines() const {
  std::vector<LogLine> mine;
  // Several runs may append to one log, as the second-run test shows. Filtering on pid keeps only
  // this child's lines.
  for (auto& line : session_.log_lines(log_)) {
    if (line.pid == pid_) mine.push_back(std::move(line));
  }
  return mine;
}

std::vector<std::string> Process::messages() const {
  std::vector<std::string> out;
  for (auto& line : lines()) out.push_back(std::move(line.message));
  return out;
}

std::optional<std::string> Process::wait_for(const std::function<bool(const std::string&)>& match,
                                             std::chrono::milliseconds bound) const {
  const auto deadline = Clock::now() + bound;
  // Rereads the whole log on each pass and returns the first matching message in file order. The
  // match runs before the deadline check, so a bound of zero still checks once.
  for (;;) {
    for (auto& m : messages()) {
      if (match(m)) return m;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPoll);
  }
}

bool Process::wait_for_message(std::string_view message, std::chrono::milliseconds bound) const {
  return wait_for([&](const std::string& m) { return m == message; }, bound).has_value();
}

bool Process::wait_ready(std::chrono::milliseconds bound) const { return wait_for_message(kSetupCompleted, bound); }

std::optional<int> Process::wait_exit(std::chrono::milliseconds bound) {
  // The cached status is returned first. A failed spawn (pid_ <= 0) reports -1 without waiting.
  if (status_) return status_;
  if (pid_ <= 0) return -1;
  status_ = reap_within(pid_, bound);
  return status_;
}

bool Process::running() {
  if (status_ || pid_ <= 0) return false;
  // Once a child has been reaped its pid cannot be reaped again, so the status is stored and later
  // calls return false from the check above.
  status_ = try_reap(pid_);
  return !status_;
}

void Process::kill() {
  // Only a child not yet reaped is signalled.
  if (!running()) return;
  ::kill(pid_, SIGKILL);
  status_ = reap_within(pid_, kPatience);
}

std::string Process::stderr_text() const { return read_file(stderr_); }

std::vector<std::string> Process::stderr_lines() const { return split_lines(stderr_text()); }

std::vector<std::string> Process::stdout_lines() const { return split_lines(read_file(stdout_)); }

std::optional<Endpoint> Process::endpoint(std::chrono::milliseconds bound) const {
  {
    std::lock_guard lock(endpoint_m_);
    // After the first success the endpoint is cached under endpoint_m_. The lock is not held while
    // polling the file.
    if (endpoint_) return endpoint_;
  }
  const auto deadline = Clock::now() + bound;
  for (;;) {
    Json doc = Json::parse(read_file(session_.endpoint_path()), nullptr, false);
    // The pid must match, so an endpoint file left by an earlier run in the same session is
    // ignored until this child rewrites it. A "main" token is also required.
    if (doc.is_object() && doc.value("pid", 0L) == pid_ && doc["origin"].is_string() && doc["tokens"].is_object() &&
        doc["tokens"].contains("main")) {
      Endpoint e;
      e.pid = pid_;
      e.origin = doc["origin"].get<std::string>();
      const auto colon = e.origin.rfind(':');
      e.port = static_cast<std::uint16_t>(std::stoi(e.origin.substr(colon + 1)));
      for (const auto& [label, token] : doc["tokens"].items()) {
        // Token entries that are not strings are skipped.
        if (token.is_string()) e.tokens[label] = token.get<std::string>();
      }
      std::lock_guard lock(endpoint_m_);
      endpoint_ = std::move(e);
      return endpoint_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Each call opens a new connection.
Json Process::control(const Json& request) const { return control_round_trip(control_, request.dump()); }

Json Process::control_until_ok(const Json& request, std::chrono::milliseconds bound) const {
  const auto deadline = Clock::now() + bound;
  for (;;) {
    Json answer = control(request);
    // Retries only while the run answers without ok. It returns at once on success, on a transport
    // failure (already retried inside the round trip), or at the deadline.
    if (answer.value("ok", false) || answer.contains("transport") || Clock::now() >= deadline) return answer;
    std::this_thread::sleep_for(kPoll);
  }
}

std::optional<int> Process::quit_from_tray() {
  // The answer may be lost when the exit wins the race with it; the exit status tells.
  control_until_ok(Json{{"op", "shell.menu"}, {"id", "tray-quit"}});
  return wait_exit();
}

httplib::Headers Process::window_headers(std::string_view label) const {
  auto e = endpoint();
  if (!e) return {};
  auto token = e->tokens.find(std::string(label));
  // Origin is always sent. Authorization is added only when this label has a token, and no
  // endpoint gives empty headers.
  httplib::Headers h{{"Origin", e->origin}};
  if (token != e->tokens.end()) h.emplace("Authorization", "Bearer " + token->second);
  return h;
}

HttpReply Process::post(const std::string& path, const httplib::Headers& headers, const std::string& body,
                        const std::string& type) const {
  auto e = endpoint();
  if (!e) return {};
  // A new client for each request. A failed request gives a default HttpReply.
  httplib::Client client("127.0.0.1", e->port);
  client.set_read_timeout(kPatience);
  return reply_of(client.Post(path.c_str(), headers, body, type.c_str()));
}

HttpReply Process::get(const std::string& path, const httplib::Headers& headers) const {
  auto e = endpoint();
  if (!e) return {};
  httplib::Client client("127.0.0.1", e->port);
  client.set_read_timeout(kPatience);
  return reply_of(client.Get(path.c_str(), headers));
}

HttpReply Process::invoke(std::string_view command, const Json& args, std::string_view label) const {
  // Differs from invoke_async only by the wait=1 query.
  return post("/ipc/invoke/" + encode_uri_component(command) + "?wait=1", window_headers(label), args.dump());
}

HttpReply Process::invoke_async(std::string_view command, const Json& args, std::string_view label) const {
  return post("/ipc/invoke/" + encode_uri_component(command), window_headers(label), args.dump());
}

// --- EventStream -------------------------------------------------------------------------

EventStream::EventStream(const Endpoint& endpoint, const std::string& token) : client_("127.0.0.1", endpoint.port) {
  // The stream stays open for a long time, so a read timeout ends a silent stream after 60 s.
  client_.set_read_timeout(std::chrono::seconds(60));
  // The thread captures copies of the token and origin, so it does not depend on the constructor's
  // arguments staying alive.
  thread_ = std::thread([this, token, origin = endpoint.origin] {
    client_.Get("/ipc/events", {{"Authorization", "Bearer " + token}, {"Origin", origin}},
                [this](const char* data, std::size_t n) {
                  std::lock_guard lock(m_);
                  text_.append(data, n);
                  cv_.notify_all();
                  // Returning false ends the Get once the destructor has set stopping_.
                  return !stopping_.load();
                });
    std::lock_guard lock(m_);
    // Set whenever Get returns, for any reason, so waiters wake up instead of sleeping out their
    // full bound.
    ended_ = true;
    cv_.notify_all();
  });
}

EventStream::~EventStream() {
  // Order matters: set the flag, stop the client to break a blocked read, and only then join.
  stopping_ = true;
  client_.stop();
  thread_.join();
}

bool EventStream::wait_for(const std::string& needle, std::chrono::milliseconds bound) {
  std::unique_lock lock(m_);
  cv_.wait_for(lock, bound, [&] { return text_.find(needle) != std::string::npos || ended_; });
  // Reports whether the needle arrived, not whether the stream ended.
  return text_.find(needle) != std::string::npos;
}

namespace {
std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  // Searching again from at+1 counts overlapping matches. For example, "aaa" contains "aa" twice.
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}
}  // namespace

bool EventStream::wait_for_count(const std::string& needle, std::size_t times, std::chrono::milliseconds bound) {
  std::unique_lock lock(m_);
  cv_.wait_for(lock, bound, [&] { return occurrences(text_, needle) >= times || ended_; });
  return occurrences(text_, needle) >= times;
}

std::size_t EventStream::count(const std::string& needle) const {
  std::lock_guard lock(m_);
  return occurrences(text_, needle);
}

std::string EventStream::text() const {
  std::lock_guard lock(m_);
  return text_;
}

// --- The simulated remote ----------------------------------------------------------------

std::string remote_device_id(std::string_view address) {
  return "BluetoothLE#BluetoothLEc0:3c:59:00:00:01-" + std::string(address);
}

std::string default_remote_id() { return remote_device_id("e4:aa:ec:12:34:56"); }

void save_selected_remote(const Session& session, const std::string& id) {
  fs::create_directories(session.config_dir());
  // Replaces settings.json with a document holding only these two keys.
  std::ofstream(session.config_dir() / "settings.json")
      << Json{{"schema_version", 3}, {"selected_remote_id", id}}.dump();
}

void save_profile_document(const Session& session, std::string_view active_model, const Json& profile) {
  Json document = {{"version", 2}, {"activeModel", active_model}, {"profiles", Json::object()}};
  // Every listed model gets the same profile.
  for (const char* model : {"rc001", "rc003", "g10", "vox3"}) document["profiles"][model] = profile;
  fs::create_directories(session.config_dir());
  std::ofstream(session.config_dir() / "remote-profiles-v2.json") << document.dump(2);
}

std::optional<std::string> wait_phase(const Process& app, std::string_view phase) {
  HttpReply reply;
  // Polls the snapshot until its phase matches. On timeout it records a non-fatal failure with the
  // last body and returns nullopt.
  const bool reached = quelto::testing::eventually([&] {
    reply = app.invoke("get_connection_snapshot");
    return reply.status == 200 && reply.json()["phase"] == phase;
  });
  if (reached) return reply.body;
  ADD_FAILURE() << "phase " << phase << " not reached; last: " << reply.body;
  return std::nullopt;
}

std::unique_ptr<EventStream> open_main_events(const Process& app) {
  // On failure it records the reason and returns nullptr, which callers must check.
  const std::optional<Endpoint> endpoint = app.endpoint();
  if (!endpoint) {
    ADD_FAILURE() << "no shell endpoint";
    return nullptr;
  }
  auto events = std::make_unique<EventStream>(*endpoint, endpoint->tokens.at("main"));
  // The stream counts as connected once ": connected" appears in its text.
  if (!events->wait_for(": connected")) {
    ADD_FAILURE() << "the main window's event stream did not connect: " << events->text();
    return nullptr;
  }
  return events;
}

void focus_notepad(const Process& app) {
  // An ASSERT in this void helper returns from the helper only.
  ASSERT_EQ(app.control({{"op", "foreground.set"},
                         {"exe", "C:\\Windows\\notepad.exe"},
                         {"title", "无标题 - 记事本"},
                         {"class", "Notepad"}})["ok"],
            true);
  (void)app.control({{"op", "typed.read"}});
}

Json poll_command(const Process& app, std::string_view command, const std::function<bool(const Json&)>& done) {
  Json last;
  // Returns the last 200 reply's JSON even if done never held, and null if no call returned 200.
  quelto::testing::eventually([&] {
    HttpReply reply = app.invoke(command);
    if (reply.status != 200) return false;
    last = reply.json();
    return done(last);
  });
  return last;
}

// --- Helper programs ---------------------------------------------------------------------

ComponentServer::ComponentServer(Session& session, const std::string& mode, int chunk_delay_ms)
    : ComponentServer(session, [&] {
        // The delegating constructor builds its options in an immediately invoked lambda.
        ComponentServerOptions options;
        options.mode = mode;
        options.chunk_delay_ms = chunk_delay_ms;
        return options;
      }()) {}

ComponentServer::ComponentServer(Session& session, const ComponentServerOptions& options) {
  const fs::path port_file = session.fresh_path("component-port", ".txt");
  const fs::path log = session.fresh_path("component-server", ".log");
  // The program is stored first and split off below.
  std::vector<std::string> args = {QUELTO_COMPONENT_SERVER, "--dir", QUELTO_COMPONENT_ARCHIVES, "--port-file",
                                   port_file.string(), "--mode", options.mode, "--chunk-delay-ms",
                                   std::to_string(options.chunk_delay_ms)};
  // These two paths are taken even without releases, but they are only read when releases is set.
  const fs::path https_port_file = session.fresh_path("release-port", ".txt");
  const fs::path key_file = session.fresh_path("release-key", ".txt");
  if (options.releases) {
    ca_file_ = session.fresh_path("release-ca", ".pem");
    script_file_ = session.fresh_path("release-script", ".json");
    args.insert(args.end(), {"--ca-file", ca_file_.string(), "--https-port-file", https_port_file.string(),
                             "--public-key-file", key_file.string(), "--script", script_file_.string()});
    if (!options.release_version.empty()) args.insert(args.end(), {"--release-version", options.release_version});
    if (!options.preview_tags.empty()) {
      std::string tags;
      // Joins the tags with commas. For example, {"a","b"} becomes "a,b".
      for (const std::string& t : options.preview_tags) tags += (tags.empty() ? "" : ",") + t;
      args.insert(args.end(), {"--preview-tags", tags});
    }
    if (options.package_size > 0) args.insert(args.end(), {"--package-size", std::to_string(options.package_size)});
  }
  const std::string program = args.front();
  args.erase(args.begin());
  // Standard output is discarded, and standard error goes to the log shown on failure.
  pid_ = spawn_child(program, args, quelto::testing::current_environment(), "/dev/null", log);
  // A server that did not start, or ended before it published its ports, has none to read:
  // the test fails here, with the server's log, rather than on a port of 0.
  std::optional<int> ended;
  if (pid_ > 0) {
    // Waits until the port file has content or the server has exited.
    quelto::testing::eventually([&] {
      if (!read_text(port_file).empty()) return true;
      ended = try_reap(pid_);
      return ended.has_value();
    });
  }
  // atoi gives 0 for a missing or empty file.
  port_ = std::atoi(read_text(port_file).c_str());
  if (options.releases) {
    // The server publishes these before the http port.
    https_port_ = std::atoi(read_text(https_port_file).c_str());
    public_key_ = read_text(key_file);
    while (!public_key_.empty() && public_key_.back() == '\n') public_key_.pop_back();
  }
  // Success needs a live, unreaped server with a port, plus an https port and a key when releases
  // is set.
  if (pid_ > 0 && !ended && port_ > 0 && (!options.releases || (https_port_ > 0 && !public_key_.empty()))) return;
  ADD_FAILURE() << "the component server did not start"
                << (pid_ <= 0 ? " (no process)" : ended ? " (it ended with status " + std::to_string(*ended) + ")" : "")
                << ": " << read_text(log);
  // Only a server that has not already been reaped is signalled.
  if (pid_ > 0 && !ended) quelto::testing::end_child(pid_, SIGKILL, kPatience);
  // With these reset, stop() does nothing and the ports read as 0.
  pid_ = -1;
  port_ = 0;
  https_port_ = 0;
}

void ComponentServer::script(const Json& behaviour) {
  const fs::path temp = script_file_.string() + ".tmp";
  // The script is written to a temporary file and then renamed over the target, so the server
  // never reads a half-written script.
  quelto::testing::write_file(temp, behaviour.dump());
  fs::rename(temp, script_file_);
}

void ComponentServer::stop() {
  if (pid_ <= 0) return;
  // pid_ is reset even if the stop failed.
  if (!quelto::testing::end_child(pid_, SIGTERM, kPatience)) ADD_FAILURE() << "the component server outlived its stop";
  pid_ = -1;
}

LaunchOptions with_server(const ComponentServer& server) {
  LaunchOptions o = LaunchOptions::with_env("QUELTO_COMPONENT_BASE", server.base());
  // Short enough for a stalled server to be given up within the test.
  o.env["QUELTO_COMPONENT_STALL_SECONDS"] = "3";
  return o;
}

int run_to_end(Session& session, const std::string& program, const std::vector<std::string>& args) {
  const fs::path out = session.fresh_path("tool-stdout", ".txt");
  const fs::path err = session.fresh_path("tool-stderr", ".txt");
  // No control socket, default options and no scenario.
  const pid_t pid = spawn_child(program, args, session_env(session, {}, LaunchOptions{}, std::nullopt), out, err);
  if (pid <= 0) return -1;
  // A timeout kills and reaps the child, then returns -1, as a failed spawn also does.
  auto status = reap_within(pid, kPatience);
  if (!status) {
    ::kill(pid, SIGKILL);
    reap_within(pid, kPatience);
    return -1;
  }
  return *status;
}

GroupLeader::GroupLeader(Session& session, const std::string& program, const std::vector<std::string>& args,
                         const fs::path& control) {
  const fs::path out = session.fresh_path("group-stdout", ".txt");
  stderr_ = session.fresh_path("group-stderr", ".txt");
  // Signals sent to -pid_ below reach the process group whose id equals pid_.
  pid_ = spawn_child(program, args, session_env(session, control, LaunchOptions{}, std::nullopt), out, stderr_, true);
}

GroupLeader::~GroupLeader() {
  if (pid_ <= 0) return;
  // The group is killed if the leader has not been reaped or if other members are still alive.
  if (!status_ || group_alive()) ::kill(-pid_, SIGKILL);
  if (!status_) reap_within(pid_, kPatience);
}

std::optional<int> GroupLeader::wait_exit(std::chrono::milliseconds bound) {
  if (!status_ && pid_ > 0) status_ = reap_within(pid_, bound);
  return status_;
}

// kill on -pid_ with signal 0 succeeds while any member of the group exists.
bool GroupLeader::group_alive() const { return pid_ > 0 && ::kill(-pid_, 0) == 0; }

std::string GroupLeader::stderr_text() const { return read_file(stderr_); }

AssistantSession::AssistantSession() : server_(session_, "ok") {
  // The record folder is made owner-only.
  fs::create_directories(record_);
  ::chmod(record_.c_str(), 0700);
  // The assistant's feature module switched on.
  fs::create_directories(session_.config_dir());
  std::ofstream(session_.config_dir() / "feature-modules.json") << R"({"radezer":true})";
}

AssistantSession::~AssistantSession() {
  // Kills every recorded start whose pid is still alive.
  for (const Json& start : starts()) {
    const long pid = start.value("pid", 0L);
    if (process_alive(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
}

::testing::AssertionResult AssistantSession::install() {
  // One full run to install the component, then quit.
  Process app(session_, options());
  if (!app.wait_ready()) return ::testing::AssertionFailure() << "not ready: " << app.stderr_text();
  const HttpReply installed = app.invoke("install_download_component", {{"id", "ai"}});
  if (installed.status != 200) return ::testing::AssertionFailure() << "install: " << installed.body;
  if (app.quit_from_tray() != 0) return ::testing::AssertionFailure() << "quit: " << app.stderr_text();
  return ::testing::AssertionSuccess();
}

LaunchOptions AssistantSession::options() const {
  LaunchOptions o = with_server(server_);
  o.env["QUELTO_STAND_IN_RECORD_DIR"] = record_.string();
  return o;
}

void AssistantSession::scenario(const Json& s) const { std::ofstream(record_ / "scenario.json") << s.dump(); }

fs::path AssistantSession::radezer() const {
  // Returns the first entry starting with "ai-"; directory order is unspecified. With ec, a
  // missing folder yields an empty path instead of a throw.
  const fs::path components = session_.local() / "Mivora" / "components";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(components, ec)) {
    if (e.path().filename().string().starts_with("ai-")) return e.path() / "radezer";
  }
  return {};
}

bool AssistantSession::has_event(long pid, std::string_view event) const {
  for (const Json& e : events()) {
    if (e.value("pid", 0L) == pid && e.value("event", "") == event) return true;
  }
  return false;
}

long AssistantSession::wait_serving(long besides) const {
  long pid = 0;
  // Takes the last "serving" event whose pid differs from besides. It returns 0 if none appears
  // within the polling bound.
  quelto::testing::eventually([&] {
    for (const Json& e : events()) {
      if (e.value("event", "") == "serving" && e.value("pid", 0L) != besides) pid = e.value("pid", 0L);
    }
    return pid != 0;
  });
  return pid;
}

}  // namespace quelto::blackbox
