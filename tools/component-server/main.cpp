// quelto-component-server: a loopback stand-in for the component download server and the
// release host. It serves the archives of one folder by file name over http, and with --ca-file
// the releases (feed, manifests, signed update packages) over https; both can be told to
// misbehave the ways a real server does, so the program's answers to each can be seen end to
// end. Run it with --help for the options.

#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/atomic_write.h"
#include "base/clock.h"
#include "base/thread.h"
#include "tools/component-server/path_script.h"
#include "tools/component-server/release_site.h"
#include "tools/tls-identity/tls_identity.h"

namespace fs = std::filesystem;

namespace {

// Printed to stdout for --help, which exits 0, and to stderr by usage on a bad command line, which
// exits 2.
constexpr const char* kHelp = R"(usage: quelto-component-server [options]

Components (http on 127.0.0.1):
  --dir <folder>           the archives served as /<file name> (without it every name is 404)
  --port <n>               the http port (default: a free one)
  --port-file <file>       where the http port is written once it listens
  --mode <mode>            ok | forbidden (403) | error (500) | truncated (the first half, with
                           a length that matches) | altered (one byte changed) | stall (headers
                           and a first piece, then nothing); POST /_mode/<mode> changes it
  --chunk-delay-ms <n>     send each archive in twenty pieces with this pause between them

Releases (https on 127.0.0.1, on when --ca-file is given):
  --ca-file <file>         a throwaway CA is made at start; its PEM is written here, for clients
                           to trust (the server's certificate names 127.0.0.1 and localhost)
  --https-port <n>         the https port (default: a free one)
  --https-port-file <file> where the https port is written once it listens
  --public-key-file <file> where the update public key is written (base64 of the minisign .pub
                           file, as the application's configuration holds it); the signing key
                           is made at start and never leaves the process
  --release-version <v>    the version of the stable manifest (default 0.4.131)
  --preview-tags <t,...>   the feed's release tags in feed order (default: v<release-version>)
  --package-size <n>       bytes of each update package (default 300000)
  --script <file>          per-path misbehaviour, a JSON object read at every request:
                           {"<path>": {"status": 404, "body": "...", "contentType": "...",
                           "redirect": "<location>", "noLength": true, "chunk": 65536,
                           "delayMs": 20, "responseDelayMs": 100, "oversize": 5000000,
                           "badSignature": true}, ...}; "{{origin}}" in a body becomes the
                           https origin

  Paths: /intro/desktop-update.json (the stable manifest), /intro/<package>,
  /<owner>/<repo>/releases.atom (the feed), /<owner>/<repo>/releases/download/<tag>/latest.json
  and /<owner>/<repo>/releases/download/<tag>/<package>, where <package> is
  Quelto_<version>_x64-setup.exe. Any owner and repository are served.

Both listeners end on SIGTERM or SIGINT.
)";

// Command-line settings. A port of 0 means a free port is chosen; an empty file path means that
// item is not published or not used. release is passed on to ReleaseSite::make.
struct Options {
  fs::path dir;
  int port = 0;
  fs::path port_file;
  std::string mode = "ok";
  int chunk_delay_ms = 0;
  fs::path ca_file;
  int https_port = 0;
  fs::path https_port_file;
  fs::path public_key_file;
  fs::path script;
  quelto::tools::ReleaseOptions release;
};

// These are the only names accepted by --mode and by POST /_mode. Any other name makes --mode fall
// through to usage and makes the POST answer 400.
bool known_mode(const std::string& m) {
  return m == "ok" || m == "forbidden" || m == "error" || m == "truncated" || m == "altered" || m == "stall";
}

// Accepts only a single, non-empty path component, so that joining it to --dir names an entry
// directly inside that folder.
bool plain_name(const std::string& s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos && s.find('\\') == std::string::npos;
}

// Returns the exit status, so main can simply return usage().
int usage() {
  std::fputs(kHelp, stderr);
  return 2;
}

// Splits on commas and drops empty items: "a,,b," gives {"a","b"}, and "" gives no items, because
// the single empty item is dropped and the loop breaks.
std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> items;
  std::string::size_type start = 0;
  while (start <= text.size()) {
    const auto comma = text.find(',', start);
    std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!item.empty()) items.push_back(std::move(item));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return items;
}

// A file others poll for: written whole under a temporary name, then renamed, so a reader
// never sees half of it.
bool publish(const fs::path& file, const std::string& text) {
  // An empty path means the file was not asked for, and that counts as success.
  if (file.empty()) return true;
  auto written = quelto::base::write_file_atomic(file, text);
  if (!written) std::fprintf(stderr, "component-server: cannot write %s: %s\n", file.c_str(), written.error().message.c_str());
  // A false result makes main exit with status 1.
  return static_cast<bool>(written);
}


// Pauses `ms`, waking early when the server stops.
void pause_ms(int ms, const std::atomic<bool>& stopping) {
  // The deadline is fixed once, and the loop sleeps at most 20 ms at a time so that a stop is
  // noticed soon. For example, 50 ms is slept as 20, 20 and 10 ms.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!stopping && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(20), until - std::chrono::steady_clock::now()));
  }
}

void replace_all(std::string& text, std::string_view from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that itself contains `from` is
  // not replaced again.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Sends `body` as the script says: in writes of its chunk size with its pause before each,
// with or without a Content-Length, padded with blanks to its oversize.
void send_body(httplib::Response& res, std::string body, const std::string& type,
               const quelto::tools::PathScript& script, const std::atomic<bool>& stopping) {
  // The bytes are held through a shared pointer, so every copy of the provider lambda refers to
  // one buffer that outlives this call.
  auto bytes = std::make_shared<const std::string>(std::move(body));
  // oversize can only pad the body, never shorten it. For example, a 1000-byte body with oversize
  // 5000 is sent as 5000 bytes, the last 4000 of them blanks.
  const std::uint64_t total = std::max<std::uint64_t>(bytes->size(), script.oversize.value_or(0));
  // With no_length set, an empty body still goes through the chunked provider, which finishes at
  // once.
  if (total == 0 && !script.no_length) {
    // cpp-httplib never completes a response whose content provider has length 0.
    res.set_content("", type);
    return;
  }
  auto write = [bytes, total, chunk = script.chunk, delay = script.delay_ms, &stopping](
                   std::size_t offset, httplib::DataSink& sink) {
    // The pause comes before every write, the first one included, and ends early once the server
    // stops.
    if (delay > 0) pause_ms(delay, stopping);
    if (stopping) return false;
    // Each write is the chunk size capped at what remains. For example, with total 10000, chunk
    // 4096 and offset 8192, the write is 1808 bytes.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, total - offset));
    std::string piece;
    // A piece that straddles the end of the body takes the body's tail, and resize pads it with
    // blanks; pieces past the end are all blanks.
    if (offset < bytes->size()) piece = bytes->substr(offset, n);
    piece.resize(n, ' ');
    return sink.write(piece.data(), piece.size());
  };
  if (script.no_length) {
    // Chunked transfer sends no Content-Length; the provider is called until it reports done,
    // which it does once the offset reaches total.
    res.set_chunked_content_provider(type, [write, total](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= total) {
        sink.done();
        return true;
      }
      return write(offset, sink);
    });
  } else {
    // total becomes the Content-Length, so padding from oversize is counted in it.
    res.set_content_provider(static_cast<std::size_t>(total), type,
                             [write](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               return write(offset, sink);
                             });
  }
}

// One request to the release listener: the script's behaviour for its path, else the site's
// document.
void serve_release(const httplib::Request& req, httplib::Response& res, quelto::tools::ReleaseSite& site,
                   const Options& o, const std::string& origin, const std::atomic<bool>& stopping) {
  // The script is read again for every request, so rewriting the file changes the next answer
  // without a restart. An unreadable or invalid file is answered with a 500 that carries the
  // reason.
  auto script = quelto::tools::script_for(o.script, req.path);
  if (!script) {
    std::fprintf(stderr, "component-server: control file: %s\n", script.error().message.c_str());
    res.status = 500;
    res.set_content("control file: " + script.error().message + "\n", "text/plain");
    return;
  }
  std::fprintf(stderr, "component-server: GET %s (https)\n", req.path.c_str());
  // The response delay is applied before anything is decided, redirects included.
  if (script->response_delay_ms > 0) pause_ms(script->response_delay_ms, stopping);
  // A redirect takes precedence over status, body and type, and is sent without a body.
  if (script->redirect) {
    res.status = 302;
    res.set_header("Location", *script->redirect);
    return;
  }
  std::string body;
  std::string type = "text/plain";
  res.status = script->status.value_or(200);
  // These two statuses are answered with no body at all.
  if (res.status == 204 || res.status == 304) return;
  const bool success = res.status >= 200 && res.status < 300;
  // The body is chosen in this order: the script's own text for any status, then the site's
  // document for 2xx statuses, and otherwise a short note; for example, status 404 with no body
  // gives "scripted status 404\n".
  if (script->body) {
    body = *script->body;
    replace_all(body, "{{origin}}", origin);
  } else if (success) {
    // A path the site does not know becomes a 404, even when the script asked for a 2xx status.
    auto doc = site.get(req.path, origin, script->bad_signature);
    if (!doc) {
      res.status = 404;
      res.set_content("not found\n", "text/plain");
      return;
    }
    body = std::move(doc->body);
    type = std::move(doc->content_type);
  } else {
    body = "scripted status " + std::to_string(res.status) + "\n";
  }
  // The scripted content type overrides the type of any of the three kinds of body.
  if (script->content_type) type = *script->content_type;
  send_body(res, std::move(body), type, *script, stopping);
}
}  // namespace

int main(int argc, char** argv) {
  Options o;
  // Every option except --help takes the next argument as its value; an option with no value left
  // ends in usage.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (i + 1 >= argc) return usage();
    const std::string v = argv[++i];
    if (a == "--dir") {
      o.dir = v;
    } else if (a == "--port") {
      o.port = std::atoi(v.c_str());
    } else if (a == "--port-file") {
      o.port_file = v;
    } else if (a == "--mode" && known_mode(v)) {
      o.mode = v;
    } else if (a == "--chunk-delay-ms") {
      o.chunk_delay_ms = std::atoi(v.c_str());
    } else if (a == "--ca-file") {
      o.ca_file = v;
    } else if (a == "--https-port") {
      o.https_port = std::atoi(v.c_str());
    } else if (a == "--https-port-file") {
      o.https_port_file = v;
    } else if (a == "--public-key-file") {
      o.public_key_file = v;
    } else if (a == "--release-version" && !v.empty()) {
      o.release.stable_version = v;
    } else if (a == "--preview-tags") {
      o.release.preview_tags = split_list(v);
    } else if (a == "--package-size") {
      // strtoull gives 0 for text that is not a number.
      o.release.package_size = static_cast<std::size_t>(std::strtoull(v.c_str(), nullptr, 10));
    } else if (a == "--script") {
      o.script = v;
    } else {
      return usage();
    }
  }
  const bool releases = !o.ca_file.empty();
  // The release-only options are refused when --ca-file is absent, because no https listener would
  // exist to use them.
  if (!releases && (!o.https_port_file.empty() || !o.public_key_file.empty() || !o.script.empty())) return usage();

  // The signals end the server from a thread of their own.
  sigset_t stop_signals;
  // Blocked before any thread is created, so every thread inherits the mask and the signals stay
  // pending for sigwait in the waiter, instead of ending the process at once.
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // m guards mode, which the POST handler writes and the GET handler reads, possibly on different
  // worker threads of the server.
  std::mutex m;
  std::string mode = o.mode;
  // stopping is set once shutdown begins; pause_ms and the stall loop check it so that they end.
  std::atomic<bool> stopping{false};
  httplib::Server server;

  // The pattern admits only lowercase letters; a name that is not a known mode gets a 400 with an
  // empty body.
  server.Post(R"(/_mode/([a-z]+))", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string next = req.matches[1];
    if (!known_mode(next)) {
      res.status = 400;
      return;
    }
    std::lock_guard g(m);
    mode = next;
    res.set_content("ok\n", "text/plain");
  });

  // Matches a single path component only; paths with more components do not reach this handler.
  server.Get(R"(/([^/]+))", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.matches[1];
    std::string now;
    {
      std::lock_guard g(m);
      // The mode is copied once, so a whole response follows one mode even if a POST changes it
      // halfway through.
      now = mode;
    }
    std::fprintf(stderr, "component-server: GET %s (%s)\n", name.c_str(), now.c_str());
    if (now == "forbidden") {
      res.status = 403;
      res.set_content("public downloads are closed\n", "text/plain");
      return;
    }
    if (now == "error") {
      res.status = 500;
      res.set_content("internal error\n", "text/plain");
      return;
    }
    std::ifstream in;
    // The stream stays closed when --dir is empty or the name is not plain, and both cases answer
    // 404.
    if (!o.dir.empty() && plain_name(name)) in.open(o.dir / name, std::ios::binary);
    if (!in) {
      res.status = 404;
      res.set_content("not found\n", "text/plain");
      return;
    }
    auto body = std::make_shared<std::string>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // The Content-Length is computed after this cut, so the length matches the shorter body; for
    // example, 1001 bytes are cut to 500.
    if (now == "truncated") body->resize(body->size() / 2);
    // The middle byte is changed while the length stays the same, so only a content check can
    // notice.
    if (now == "altered" && !body->empty()) (*body)[body->size() / 2] ^= 0x5a;
    // cpp-httplib never completes a response whose content provider has length 0.
    if (body->empty()) {
      res.set_content("", "application/zip");
      return;
    }
    const bool stall = now == "stall";
    // The piece size is a twentieth of the body, rounded up, and at least 1. For example, 1000
    // bytes are sent as 20 pieces of 50, and 7 bytes as 7 pieces of 1.
    const std::size_t piece = std::max<std::size_t>(1, (body->size() + 19) / 20);
    const int delay = o.chunk_delay_ms;
    res.set_content_provider(
        body->size(), "application/zip",
        [body, piece, delay, stall, &stopping](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          // The first call, at offset 0, sends one piece. The next call waits until the server
          // stops or the client can no longer be written to, then returns false, which aborts the
          // response.
          if (stall && offset > 0) {
            // Nothing more is ever sent; the client gives up or the server ends.
            while (!stopping && sink.is_writable()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return false;
          }
          // The delay is applied between pieces only, never before the first one.
          if (delay > 0 && offset > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
          const std::size_t n = std::min(piece, body->size() - offset);
          return sink.write(body->data() + offset, n);
        });
  });

  // A fixed port is bound or gives -1; otherwise bind_to_any_port returns the port it picked, or a
  // value of 0 or less on failure.
  const int port = o.port > 0 ? (server.bind_to_port("127.0.0.1", o.port) ? o.port : -1)
                              : server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fprintf(stderr, "component-server: cannot listen on 127.0.0.1\n");
    return 1;
  }

  // The release listener: its CA, key and port are published before the http port, which is
  // what starters wait for.
  std::unique_ptr<httplib::SSLServer> tls;
  std::unique_ptr<quelto::tools::ReleaseSite> site;
  std::string origin;
  if (releases) {
    // Creates a fresh CA and a leaf certificate signed by it; only the CA's PEM leaves the
    // process.
    auto identity = quelto::tools::make_tls_identity();
    if (!identity) {
      std::fprintf(stderr, "component-server: %s\n", identity.error().message.c_str());
      return 1;
    }
    auto made = quelto::tools::ReleaseSite::make(o.release);
    if (!made) {
      std::fprintf(stderr, "component-server: %s\n", made.error().message.c_str());
      return 1;
    }
    site = std::move(*made);
    tls = std::make_unique<httplib::SSLServer>(identity->leaf.get(), identity->leaf_key.get());
    // An SSLServer that could not load the certificate or key reports itself invalid and is
    // treated like a failed bind.
    const int tls_port = !tls->is_valid() ? -1
                         : o.https_port > 0 ? (tls->bind_to_port("127.0.0.1", o.https_port) ? o.https_port : -1)
                                            : tls->bind_to_any_port("127.0.0.1");
    if (tls_port <= 0) {
      std::fprintf(stderr, "component-server: cannot listen with TLS on 127.0.0.1\n");
      return 1;
    }
    // This origin is written into manifest package URLs and feed links, and replaces "{{origin}}"
    // in scripted bodies.
    origin = "https://127.0.0.1:" + std::to_string(tls_port);
    // The handler captures site, o, origin and stopping by reference; they live in main until
    // after both listeners have stopped.
    tls->Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
      serve_release(req, res, *site, o, origin, stopping);
    });
    // The files are published in order: CA, public key, https port, then the http port further
    // below. A starter that waits for the http port file therefore finds the others already
    // present, and the first failed write stops the chain.
    if (!publish(o.ca_file, identity->ca_pem) || !publish(o.public_key_file, site->public_key_base64() + "\n") ||
        !publish(o.https_port_file, std::to_string(tls_port) + "\n")) {
      return 1;
    }
    std::fprintf(stderr, "component-server: serving releases on %s/\n", origin.c_str());
  }
  if (!publish(o.port_file, std::to_string(port) + "\n")) return 1;
  std::fprintf(stderr, "component-server: serving %s on http://127.0.0.1:%d/\n", o.dir.c_str(), port);

  // Blocks in sigwait until SIGTERM or SIGINT arrives, then sets stopping and stops both servers,
  // which makes their listen calls return.
  auto waiter = quelto::base::spawn_stoppable("signal-waiter", [&](quelto::base::StopToken) {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    stopping = true;
    server.stop();
    if (tls) tls->stop();
  });
  if (!waiter) {
    std::fprintf(stderr, "component-server: cannot start the signal thread: %s\n", waiter.error().message.c_str());
    return 1;
  }
  // Its stop is a signal: listen ended by itself (not by a signal), so the waiter is woken.
  waiter->on_stop([] { kill(getpid(), SIGTERM); });
  quelto::base::JoinHandle tls_listener;
  if (tls) {
    // The https listener gets its own thread because the http listener runs on the main thread.
    auto spawned = quelto::base::spawn_named("https-listener", [&] { tls->listen_after_bind(); });
    if (!spawned) {
      std::fprintf(stderr, "component-server: cannot start the https listener: %s\n", spawned.error().message.c_str());
      return 1;
    }
    tls_listener = std::move(*spawned);
  }
  // Blocks until the waiter calls stop, or until listening fails by itself.
  server.listen_after_bind();
  // However the http listener ended, the https listener is stopped and joined before the waiter.
  stopping = true;
  if (tls) tls->stop();
  tls_listener.join();
  // Stopping the waiter triggers its on_stop signal, so sigwait returns; the join has no deadline,
  // and its result is ignored.
  quelto::base::RealClock clock;
  (void)waiter->stop_and_join_until(quelto::base::Clock::Instant::max(), clock);
  return 0;
}
