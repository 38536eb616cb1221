// The device-discovery service as the MCP page sees it: GET / on 127.0.0.1:8051 answers
// {"msg": ...}. Tests start it when a page should find the service running; scripts/run does
// not, so the page shows it as not started, as on a machine without it.
//
//   quelto-discovery-service [--port N] [--msg TEXT]
//
// It prints "listening <port>" once it serves and stops on SIGTERM or SIGINT. With --port 0
// the system picks a free port, and the line names it (tests that run side by side forward
// the page's requests there instead of sharing 8051).

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace {

httplib::Server* g_server = nullptr;

void on_signal(int) {
  if (g_server) g_server->stop();
}

// The page calls from the shell's loopback origin; nothing else is answered with CORS headers.
bool loopback_origin(const std::string& origin) {
  static const std::string kPrefix = "http://127.0.0.1:";
  if (origin.rfind(kPrefix, 0) != 0 || origin.size() == kPrefix.size() || origin.size() > kPrefix.size() + 5) return false;
  for (std::size_t i = kPrefix.size(); i < origin.size(); ++i)
    if (origin[i] < '0' || origin[i] > '9') return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 8051;
  std::string msg = "后台接口服务正常";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--port") port = std::atoi(argv[i + 1]);
    else if (flag == "--msg") msg = argv[i + 1];
    else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  httplib::Server server;
  g_server = &server;
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  server.set_post_routing_handler([](const httplib::Request& request, httplib::Response& response) {
    const std::string origin = request.get_header_value("Origin");
    if (loopback_origin(origin)) response.set_header("Access-Control-Allow-Origin", origin);
  });
  server.Get("/", [&msg](const httplib::Request&, httplib::Response& response) {
    response.set_content(nlohmann::json{{"msg", msg}}.dump(), "application/json");
  });
  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
      std::fprintf(stderr, "no port to bind\n");
      return 1;
    }
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    std::fprintf(stderr, "port %d is taken\n", port);
    return 1;
  }
  std::printf("listening %d\n", port);
  std::fflush(stdout);
  return server.listen_after_bind() ? 0 : 1;
}
