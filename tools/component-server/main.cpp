// quelto-component-server: a loopback stand-in for the component download server. It
// serves the archives of one folder by file name, and can be told to misbehave the ways a
// real server does, so the installer's answers to each can be seen end to end.
//
//   quelto-component-server --dir <folder> [--port <n>] [--port-file <file>]
//                           [--mode ok|forbidden|error|truncated|altered|stall]
//                           [--chunk-delay-ms <n>]
//
// forbidden answers 403, error 500; truncated sends the first half of the archive (with a
// length that matches what is sent), altered the whole archive with one byte changed;
// stall sends the headers and a first piece, then nothing more. --chunk-delay-ms sends the
// archive in twenty pieces with that pause between them. The mode can also be changed while
// it runs: POST /_mode/<mode>. It listens on 127.0.0.1 only and ends on SIGTERM or SIGINT.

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

#include "base/clock.h"
#include "base/thread.h"

namespace fs = std::filesystem;

namespace {

struct Options {
  fs::path dir;
  int port = 0;
  fs::path port_file;
  std::string mode = "ok";
  int chunk_delay_ms = 0;
};

bool known_mode(const std::string& m) {
  return m == "ok" || m == "forbidden" || m == "error" || m == "truncated" || m == "altered" || m == "stall";
}

bool plain_name(const std::string& s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos && s.find('\\') == std::string::npos;
}

int usage() {
  std::fprintf(stderr,
               "usage: quelto-component-server --dir <folder> [--port <n>] [--port-file <file>] "
               "[--mode ok|forbidden|error|truncated|altered|stall] [--chunk-delay-ms <n>]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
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
    } else {
      return usage();
    }
  }
  if (o.dir.empty()) return usage();

  // The signals end the server from a thread of their own.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::mutex m;
  std::string mode = o.mode;
  std::atomic<bool> stopping{false};
  httplib::Server server;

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

  server.Get(R"(/([^/]+))", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.matches[1];
    std::string now;
    {
      std::lock_guard g(m);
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
    std::ifstream in(o.dir / name, std::ios::binary);
    if (!plain_name(name) || !in) {
      res.status = 404;
      res.set_content("not found\n", "text/plain");
      return;
    }
    auto body = std::make_shared<std::string>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (now == "truncated") body->resize(body->size() / 2);
    if (now == "altered" && !body->empty()) (*body)[body->size() / 2] ^= 0x5a;
    // cpp-httplib never completes a response whose content provider has length 0.
    if (body->empty()) {
      res.set_content("", "application/zip");
      return;
    }
    const bool stall = now == "stall";
    const std::size_t piece = std::max<std::size_t>(1, (body->size() + 19) / 20);
    const int delay = o.chunk_delay_ms;
    res.set_content_provider(
        body->size(), "application/zip",
        [body, piece, delay, stall, &stopping](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          if (stall && offset > 0) {
            // Nothing more is ever sent; the client gives up or the server ends.
            while (!stopping && sink.is_writable()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return false;
          }
          if (delay > 0 && offset > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
          const std::size_t n = std::min(piece, body->size() - offset);
          return sink.write(body->data() + offset, n);
        });
  });

  const int port = o.port > 0 ? (server.bind_to_port("127.0.0.1", o.port) ? o.port : -1)
                              : server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fprintf(stderr, "component-server: cannot listen on 127.0.0.1\n");
    return 1;
  }
  if (!o.port_file.empty()) {
    const fs::path temp = o.port_file.string() + ".tmp";
    {
      std::ofstream f(temp, std::ios::trunc);
      f << port << "\n";
    }
    fs::rename(temp, o.port_file);
  }
  std::fprintf(stderr, "component-server: serving %s on http://127.0.0.1:%d/\n", o.dir.c_str(), port);

  auto waiter = quelto::base::spawn_stoppable("signal-waiter", [&](quelto::base::StopToken) {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    stopping = true;
    server.stop();
  });
  if (!waiter) {
    std::fprintf(stderr, "component-server: cannot start the signal thread: %s\n", waiter.error().message.c_str());
    return 1;
  }
  // Its stop is a signal: listen ended by itself (not by a signal), so the waiter is woken.
  waiter->on_stop([] { kill(getpid(), SIGTERM); });
  server.listen_after_bind();
  stopping = true;
  quelto::base::RealClock clock;
  (void)waiter->stop_and_join_until(quelto::base::Clock::Instant::max(), clock);
  return 0;
}
