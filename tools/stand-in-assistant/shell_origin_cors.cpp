// The window pages call the bridge from the shell's origin: preflights are answered and
// replies marked for that origin only, the one written in <LOCALAPPDATA>/Quelto/
// shell-endpoint.json (the stand-in runs with the program's environment), or one listed in the
// scenario's "corsOrigins": ["http://127.0.0.1:P", ...].

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/file_read.h"
#include "tools/stand-in-assistant/stand_in.h"

namespace quelto::tools::stand_in {
namespace {

// The endpoint file is a few hundred bytes.
constexpr std::size_t kEndpointCap = 64 * 1024;

std::string shell_origin() {
  const char* local = std::getenv("LOCALAPPDATA");
  if (local == nullptr || *local == '\0') return {};
  const auto text = base::read_whole_file(std::filesystem::path(local) / "Quelto" / "shell-endpoint.json", kEndpointCap);
  if (!text) return {};
  const Json doc = Json::parse(*text, nullptr, false);
  return doc.is_object() && doc.contains("origin") && doc["origin"].is_string() ? doc["origin"].get<std::string>()
                                                                                 : std::string();
}

bool origin_allowed(StandIn& stand_in, const std::string& origin) {
  if (origin.empty()) return false;
  const Json scenario = stand_in.scenario();
  if (scenario.contains("corsOrigins") && scenario["corsOrigins"].is_array()) {
    for (const auto& o : scenario["corsOrigins"]) {
      if (o.is_string() && o.get<std::string>() == origin) return true;
    }
  }
  return origin == shell_origin();
}

const EndpointRegistration kShellOriginCors([](httplib::Server& server, StandIn& stand_in) {
  server.Options(".*", [&stand_in](const httplib::Request& request, httplib::Response& response) {
    const std::string origin = request.get_header_value("Origin");
    if (!origin_allowed(stand_in, origin)) {
      response.status = 403;
      return;
    }
    response.status = 204;
    response.set_header("Access-Control-Allow-Origin", origin);
    response.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    response.set_header("Access-Control-Allow-Headers", "Content-Type, Accept");
    response.set_header("Access-Control-Max-Age", "600");
    response.set_header("Vary", "Origin");
  });
  server.set_post_routing_handler([&stand_in](const httplib::Request& request, httplib::Response& response) {
    const std::string origin = request.get_header_value("Origin");
    if (request.method != "OPTIONS" && origin_allowed(stand_in, origin)) {
      response.set_header("Access-Control-Allow-Origin", origin);
      response.set_header("Vary", "Origin");
    }
  });
});

}  // namespace
}  // namespace quelto::tools::stand_in
