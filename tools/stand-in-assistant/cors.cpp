// The pages call the bridge straight from the web view, whose origin is the shell's loopback
// address: the bridge answers loopback origins only, and their pre-flight requests.

#include <string>

#include "tools/stand-in-assistant/stand_in.h"

namespace quelto::tools::stand_in {
namespace {

bool loopback_origin(const std::string& origin) {
  static const std::string kPrefix = "http://127.0.0.1:";
  if (origin.rfind(kPrefix, 0) != 0 || origin.size() == kPrefix.size() || origin.size() > kPrefix.size() + 5) return false;
  for (std::size_t i = kPrefix.size(); i < origin.size(); ++i)
    if (origin[i] < '0' || origin[i] > '9') return false;
  return true;
}

const EndpointRegistration kCors([](httplib::Server& server, StandIn&) {
  server.set_post_routing_handler([](const httplib::Request& request, httplib::Response& response) {
    const std::string origin = request.get_header_value("Origin");
    if (!loopback_origin(origin)) return;
    response.set_header("Access-Control-Allow-Origin", origin);
    response.set_header("Vary", "Origin");
  });
  server.Options(R"(/.*)", [](const httplib::Request& request, httplib::Response& response) {
    if (!loopback_origin(request.get_header_value("Origin"))) {
      response.status = 403;
      return;
    }
    response.status = 204;
    response.set_header("Access-Control-Allow-Methods", "GET, POST");
    response.set_header("Access-Control-Allow-Headers", "Content-Type, Accept");
    response.set_header("Access-Control-Max-Age", "600");
  });
});

}  // namespace
}  // namespace quelto::tools::stand_in
