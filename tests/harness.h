#pragma once
// The black-box harness: runs the real `quelto` binary in a session of its own (app-data
// folders, runtime folder, log, control socket) and looks at it only from outside: its
// exit status, standard error, files, log lines, the shell's HTTP bridge and the simulated
// world's control socket. Every test builds its own session, so tests run in parallel.

#include <httplib.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "test-support/child_process.h"
#include "test-support/eventually.h"
#include "test-support/scratch_dir.h"

namespace quelto::blackbox {

namespace fs = std::filesystem;
using Json = nlohmann::json;

using quelto::testing::kPatience;

// The prefix every diagnostic line carries after its pid (build information).
inline constexpr std::string_view kBuildPrefix =
    "ver=0.4.130 build=unknown source_revision=unknown build_channel=public-test "
    "release_tag=public-0.4.130-inapp ";

inline constexpr std::string_view kGuardPassed =
    "app_lifecycle event=single_instance phase=completed terminal_result=passed";
inline constexpr std::string_view kSetupStarted = "app_lifecycle event=desktop_shell_setup phase=started result=passed";
inline constexpr std::string_view kSetupCompleted =
    "app_lifecycle event=desktop_shell_setup phase=completed terminal_result=passed window_created=true "
    "state_managed=true";

// One line of the diagnostic log, split into the writer's pid and the message after the
// build information. Lines of another form keep the whole text as message and pid 0.
struct LogLine {
  long pid = 0;
  std::string message;
  std::string text;
};

LogLine parse_log_line(const std::string& text);

// The folders and files of one simulated user session. Runs started in the same session
// share the app-data folders, the runtime folder (so the single-instance guard and named
// events) and the diagnostic log, as two starts by one user do.
class Session {
 public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const fs::path& dir() const { return dir_; }
  fs::path roaming() const { return dir_ / "roaming"; }
  fs::path local() const { return dir_ / "local"; }
  fs::path runtime() const { return dir_ / "run"; }
  fs::path temp() const { return dir_ / "tmp"; }
  // The QUELTO_GATT_LOG override the runs use unless told otherwise.
  fs::path log_path() const { return dir_ / "gatt" / "quelto-gatt.log"; }
  fs::path default_log_path() const { return local() / "Quelto" / "Logs" / "quelto-diagnostic.log"; }
  fs::path config_dir() const { return roaming() / "app.tolvenard.narvelo.windows.standalone"; }
  fs::path endpoint_path() const { return local() / "Quelto" / "shell-endpoint.json"; }

  // The assistant bridge port of the session's runs (QUELTO_TEST_BRIDGE_PORT, which the
  // stand-in assistant they start serves too): free when the session began, so sessions and
  // other test runs on the machine never share one.
  std::uint16_t bridge_port() const { return bridge_port_; }

  // A fresh path in the session folder: "<stem>-<n><suffix>".
  fs::path fresh_path(std::string_view stem, std::string_view suffix = "");

  // Every line of `file` (the session's log by default).
  std::vector<LogLine> log_lines(const std::optional<fs::path>& file = std::nullopt) const;

 private:
  quelto::testing::ScratchDir scratch_;
  fs::path dir_ = scratch_.path();
  std::atomic<int> counter_{0};
  std::uint16_t bridge_port_;
};

struct LaunchOptions {
  // The scenario of the simulated world, as JSON text; none: the built-in default world.
  std::optional<std::string> scenario;
  // Log to the session's QUELTO_GATT_LOG override; false: the default path.
  bool gatt_log = true;
  // Variables set after the session's own (an override of the same name wins).
  std::map<std::string, std::string> env;
  std::vector<std::string> args;

  static LaunchOptions with_scenario(std::string json) {
    LaunchOptions o;
    o.scenario = std::move(json);
    return o;
  }
  static LaunchOptions with_default_log() {
    LaunchOptions o;
    o.gatt_log = false;
    return o;
  }
  static LaunchOptions with_env(std::string name, std::string value) {
    LaunchOptions o;
    o.env[std::move(name)] = std::move(value);
    return o;
  }
};

// The shell's endpoint file as a run wrote it.
struct Endpoint {
  long pid = 0;
  std::string origin;
  std::uint16_t port = 0;
  std::map<std::string, std::string> tokens;
};

struct HttpReply {
  int status = 0;  // 0: no answer (connection failed)
  std::string body;

  Json json() const;
};

// "plugin:app|name" as a browser's encodeURIComponent writes it.
std::string encode_uri_component(std::string_view text);

// A file's whole content; empty when it cannot be read.
std::string read_text(const fs::path& path);
// A JSON-lines file (the stand-in assistant's records) as its values, in order.
std::vector<Json> json_lines(const fs::path& file);
// Running, and not a zombie left for its parent to reap.
bool process_alive(long pid);

// The one child start and bounded wait of the tests (test-support/child_process.h).
using quelto::testing::reap_within;
using quelto::testing::spawn_child;

// One run of the binary. Destroying a run that is still going kills it.
class Process {
 public:
  Process(Session& session, LaunchOptions options = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  const fs::path& control_socket() const { return control_; }

  // The log lines this run wrote, in order (from the log it was told to use).
  std::vector<LogLine> lines() const;
  std::vector<std::string> messages() const;
  // Waits until a line of this run has a message for which `match` holds; the message.
  std::optional<std::string> wait_for(const std::function<bool(const std::string&)>& match,
                                      std::chrono::milliseconds bound = kPatience) const;
  // A message equal to `message`.
  bool wait_for_message(std::string_view message, std::chrono::milliseconds bound = kPatience) const;
  // Setup has completed (its "completed" line is in the log).
  bool wait_ready(std::chrono::milliseconds bound = kPatience) const;

  // The exit status once the run has ended (128 + signal for a killed run); nullopt when it
  // is still running after `bound`.
  std::optional<int> wait_exit(std::chrono::milliseconds bound = kPatience);
  bool running();
  // Kills the run (if it is still going) and reaps it.
  void kill();

  std::string stderr_text() const;
  std::vector<std::string> stderr_lines() const;
  std::vector<std::string> stdout_lines() const;

  // The endpoint file once it names this run; nullopt after `bound`.
  std::optional<Endpoint> endpoint(std::chrono::milliseconds bound = kPatience) const;

  // One request on the control socket; the answer line parsed. A transport failure or an
  // answer that is not JSON comes back as {"ok": false, "error": "..."}.
  Json control(const Json& request) const;
  // The same request again while the run answers it with an error (say, the tray is not
  // created yet), until it is accepted or `bound` runs out; the last answer.
  Json control_until_ok(const Json& request, std::chrono::milliseconds bound = kPatience) const;
  // Chooses the tray's quit item (once the tray exists) and waits for the exit status.
  std::optional<int> quit_from_tray();

  // POST /ipc/invoke/<command>?wait=1 from the window `label`, as its page would.
  HttpReply invoke(std::string_view command, const Json& args = Json::object(), std::string_view label = "main") const;
  // POST /ipc/invoke/<command> without waiting: the 202 with the call id.
  HttpReply invoke_async(std::string_view command, const Json& args = Json::object(),
                         std::string_view label = "main") const;
  // A raw request to the shell, headers exactly as given (plus what the client must send).
  HttpReply post(const std::string& path, const httplib::Headers& headers, const std::string& body,
                 const std::string& type = "application/json") const;
  HttpReply get(const std::string& path, const httplib::Headers& headers) const;
  // The headers a window's page sends: its token and the shell's origin.
  httplib::Headers window_headers(std::string_view label = "main") const;

 private:
  Session& session_;
  LaunchOptions options_;
  fs::path control_;
  fs::path stdout_;
  fs::path stderr_;
  fs::path log_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  // Read once, by whichever thread asks first (tests call a process from several).
  mutable std::mutex endpoint_m_;
  mutable std::optional<Endpoint> endpoint_;
};

// A window's event stream (GET /ipc/events), read on a thread of its own.
class EventStream {
 public:
  EventStream(const Endpoint& endpoint, const std::string& token);
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // Waits until the stream has carried `needle`.
  bool wait_for(const std::string& needle, std::chrono::milliseconds bound = kPatience);
  // Waits until the stream has carried `needle` `times` times (an event that repeats an
  // earlier one is only there once the count has grown).
  bool wait_for_count(const std::string& needle, std::size_t times, std::chrono::milliseconds bound = kPatience);
  std::size_t count(const std::string& needle) const;
  std::string text() const;

 private:
  httplib::Client client_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::string text_;
  bool ended_ = false;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The device id of the remote at `address` on the simulated adapter.
std::string remote_device_id(std::string_view address);
// The remote of the built-in default world: a paired RC001 in range.
std::string default_remote_id();
// settings.json naming `id` as the saved remote, which the next start connects.
void save_selected_remote(const Session& session, const std::string& id);
// remote-profiles-v2.json holding `profile` for every model, `active_model` the active one.
void save_profile_document(const Session& session, std::string_view active_model, const Json& profile);
// The active connection's snapshot, as written, once its phase is `phase` (polled as the
// front end polls it); nullopt, with a test failure, when it is not reached.
std::optional<std::string> wait_phase(const Process& app, std::string_view phase);

// The main window's event stream, open and connected; nullptr, with a test failure, when it
// cannot be opened.
std::unique_ptr<EventStream> open_main_events(const Process& app);

// The user goes back to notepad (the main window took the focus at start): notepad in the
// foreground, and what it has received so far taken (`typed.read`).
void focus_notepad(const Process& app);

// get_radezer_status's reply, or {"http", "body"} of a refused call.
Json status_of(const Process& app);

// The reply of `command` once `done` holds for it (polled as a page would); the last one read.
Json poll_command(const Process& app, std::string_view command, const std::function<bool(const Json&)>& done);

// How a ComponentServer starts. With `releases` it also serves the release host over https
// (tools/component-server/release_site.h): a CA, a minisign key and the signed packages are
// made at its start.
struct ComponentServerOptions {
  std::string mode = "ok";
  int chunk_delay_ms = 0;
  bool releases = false;
  // The stable manifest's version; empty: the server's default (newer than the build's).
  std::string release_version;
  // The feed's tags in feed order; empty: the server's default ("v" + the stable version).
  std::vector<std::string> preview_tags;
  // Bytes of each package; 0: the server's default.
  std::size_t package_size = 0;
};

// The local component server (tools/) serving the build's archives on loopback in one of
// its modes ("ok", "forbidden", "error", "altered", "truncated", "stall"), for one test.
class ComponentServer {
 public:
  ComponentServer(Session& session, const std::string& mode, int chunk_delay_ms = 0);
  ComponentServer(Session& session, const ComponentServerOptions& options);
  ~ComponentServer() { stop(); }
  ComponentServer(const ComponentServer&) = delete;
  ComponentServer& operator=(const ComponentServer&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool listening() const { return port_ > 0; }
  void stop();

  // The release host (with `releases`): its https origin, the CA file that makes it trusted,
  // the update public key (base64 of the minisign .pub file) and the stable manifest's address.
  std::string https_base() const { return "https://127.0.0.1:" + std::to_string(https_port_); }
  const fs::path& ca_file() const { return ca_file_; }
  const std::string& public_key() const { return public_key_; }
  std::string stable_manifest_url() const { return https_base() + "/intro/desktop-update.json"; }
  // Replaces the per-path misbehaviour (see --help of the server): a JSON object from path to
  // behaviour, read by the server at its next request. An empty object ends all of it.
  void script(const Json& behaviour);

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  int https_port_ = 0;
  fs::path ca_file_;
  fs::path script_file_;
  std::string public_key_;
};

// A run's options that point its component downloads at `server`.
LaunchOptions with_server(const ComponentServer& server);

// A session whose "ai" component is served and whose assistant module is on, with the stand-in
// assistant recording its starts, events and requests in `record()`. A stand-in left running
// by a failed test (the application killed before it could stop it) is ended with the session,
// since it would hold the port for the next one.
class AssistantSession {
 public:
  AssistantSession();
  ~AssistantSession();
  AssistantSession(const AssistantSession&) = delete;
  AssistantSession& operator=(const AssistantSession&) = delete;

  // Installs "ai" in a run of its own, which then quits.
  ::testing::AssertionResult install();
  LaunchOptions options() const;
  void scenario(const Json& s) const;

  Session& session() { return session_; }
  const fs::path& record() const { return record_; }
  // The installed component's assistant folder, and its interpreter (the stand-in).
  fs::path radezer() const;
  fs::path interpreter() const { return radezer() / "runtime" / "pythonw.exe"; }
  // The running child's record that the application keeps.
  fs::path record_file() const { return session_.config_dir() / "radezer-child.json"; }

  std::vector<Json> starts() const { return json_lines(record_ / "starts.jsonl"); }
  std::vector<Json> events() const { return json_lines(record_ / "events.jsonl"); }
  std::vector<Json> requests() const { return json_lines(record_ / "requests.jsonl"); }
  bool has_event(long pid, std::string_view event) const;
  // The pid of the last stand-in that serves the bridge, other than `besides`; 0 when none
  // does within the patience.
  long wait_serving(long besides = 0) const;

 private:
  Session session_;
  ComponentServer server_;
  fs::path record_ = session_.dir() / "stand-in";
};

// Runs a program to its end with the session's environment; its exit status (128 +
// signal when killed, -1 when it could not start or outlived the patience bound).
int run_to_end(Session& session, const std::string& program, const std::vector<std::string>& args);

// A program started with the session's environment (and `control` as the simulated world's
// control socket), in a process group of its own whose id is its pid, so that what it
// starts can be looked for afterwards. Destroying one that is still going kills its group.
class GroupLeader {
 public:
  GroupLeader(Session& session, const std::string& program, const std::vector<std::string>& args,
              const fs::path& control);
  ~GroupLeader();
  GroupLeader(const GroupLeader&) = delete;
  GroupLeader& operator=(const GroupLeader&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  // The exit status (128 + signal when killed); nullopt when it still runs after `bound`.
  std::optional<int> wait_exit(std::chrono::milliseconds bound = kPatience);
  // Whether any process of the group is left (a zombie counts until it is reaped).
  bool group_alive() const;
  std::string stderr_text() const;

 private:
  pid_t pid_ = -1;
  fs::path stderr_;
  std::optional<int> status_;
};

}  // namespace quelto::blackbox
