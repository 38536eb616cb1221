#include "app/assistant/bridge_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <vector>

#include "base/json/reader.h"
#include "base/paths.h"
#include "base/port_text.h"
#include "winport/tcp_table.h"

namespace quelto::app::assistant {
namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Sink {
  bool keep = false;
  std::size_t cap = kMaxBridgeReplyBytes;
  bool oversize = false;
  std::string body;
  CURL* curl = nullptr;  // whose announced length the body is made room for
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& sink = *static_cast<Sink*>(user);
  const std::size_t n = size * count;
  // A caller that does not read the body stops here: the headers are all it uses, and a
  // slow body cannot hold it.
  if (!sink.keep) return 0;
  if (n > sink.cap - sink.body.size()) {
    sink.oversize = true;
    return 0;
  }
  // A long body grown piece by piece would end up holding up to twice its size: room for
  // all of it is made once, when its length was announced and is within the cap.
  if (sink.body.empty() && sink.curl != nullptr) {
    curl_off_t length = -1;
    if (curl_easy_getinfo(sink.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0 &&
        static_cast<std::uint64_t>(length) <= sink.cap) {
      sink.body.reserve(static_cast<std::size_t>(length));
    }
  }
  sink.body.append(data, n);
  return n;
}

// Adds one header line; false (the list as it was) when it cannot.
bool append_header(std::unique_ptr<curl_slist, SlistDeleter>& headers, const std::string& line) {
  curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
  if (grown == nullptr) return false;
  (void)headers.release();
  headers.reset(grown);
  return true;
}

// CURLOPT_PREREQFUNCTION: the connection is made and nothing is sent yet.
struct PeerGate {
  BridgePeerCheck check;
  bool refused = false;
};

int on_connected(void* user, char* peer_ip, char* local_ip, int peer_port, int local_port) {
  auto& gate = *static_cast<PeerGate*>(user);
  gate.refused = true;
  if (!gate.check || peer_ip == nullptr || local_ip == nullptr || peer_port <= 0 || peer_port > 65535 ||
      local_port <= 0 || local_port > 65535) {
    return CURL_PREREQFUNC_ABORT;
  }
  try {
    const BridgeConnection connection{.local_ip = local_ip,
                                      .local_port = static_cast<std::uint16_t>(local_port),
                                      .peer_ip = peer_ip,
                                      .peer_port = static_cast<std::uint16_t>(peer_port)};
    if (!gate.check(connection)) return CURL_PREREQFUNC_ABORT;
  } catch (...) {
    return CURL_PREREQFUNC_ABORT;  // nothing may unwind through the library
  }
  gate.refused = false;
  return CURL_PREREQFUNC_OK;
}

}  // namespace

std::uint16_t assistant_bridge_port() {
#if QUELTO_TEST_HOOKS
  if (const auto text = base::process_env("QUELTO_TEST_BRIDGE_PORT")) {
    if (const auto port = base::parse_port(*text)) return *port;
  }
#endif
  return kAssistantBridgePort;
}

struct PreparedBridgeRequest::State {
  BridgeRequest request;
  std::string url;
  std::string method;
  std::unique_ptr<CURL, CurlDeleter> curl;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  Sink sink;
  PeerGate gate;
  char error[CURL_ERROR_SIZE] = {};
};

PreparedBridgeRequest::PreparedBridgeRequest(std::unique_ptr<State> state) : state_(std::move(state)) {}
PreparedBridgeRequest::~PreparedBridgeRequest() = default;
void* PreparedBridgeRequest::handle() const { return state_->curl.get(); }

base::Expected<std::unique_ptr<PreparedBridgeRequest>, BridgeFailure> PreparedBridgeRequest::make(BridgeRequest request) {
  auto s = std::make_unique<State>();
  s->curl.reset(curl_easy_init());
  if (!s->curl) return base::fail(BridgeFailure{BridgeFailure::Kind::client, "curl_easy_init failed"});
  s->request = std::move(request);
  const BridgeRequest& r = s->request;
  CURL* c = s->curl.get();
  s->url = "http://127.0.0.1:" + std::to_string(r.port) + std::string(r.path);
  s->method = std::string(r.method);
  s->sink.keep = r.read_body;
  s->sink.cap = r.max_reply_bytes;
  s->sink.curl = c;
  s->gate.check = r.admit_peer;

  // The proxy is off whatever the environment's proxy variables say: the bridge is on this
  // machine, and a proxy would be a third party to what is sent to it. A redirect is the
  // reply, never followed. Every request has a connection of its own, checked before use.
  bool built = curl_easy_setopt(c, CURLOPT_URL, s->url.c_str()) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_ERRORBUFFER, s->error) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout.count())) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_PROXY, "") == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_NOPROXY, "*") == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_WRITEDATA, &s->sink) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &on_connected) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_PREREQDATA, &s->gate) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L) == CURLE_OK;
  // A body goes out with its headers, as a page sends it: no "Expect: 100-continue" pause.
  if (built && r.body) {
    built = append_header(s->headers, "Content-Type: application/json") && append_header(s->headers, "Expect:") &&
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(r.body->size())) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.body->data()) == CURLE_OK;
  }
  if (built && r.origin) built = append_header(s->headers, "Origin: " + *r.origin);
  if (built && s->headers) built = curl_easy_setopt(c, CURLOPT_HTTPHEADER, s->headers.get()) == CURLE_OK;
  if (built && s->method != "GET" && s->method != "POST") {
    built = curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, s->method.c_str()) == CURLE_OK;
  }
  if (!built) return base::fail(BridgeFailure{BridgeFailure::Kind::client, "curl_easy_setopt failed"});
  return std::unique_ptr<PreparedBridgeRequest>(new PreparedBridgeRequest(std::move(s)));
}

base::Expected<BridgeReply, BridgeFailure> PreparedBridgeRequest::outcome(int code) {
  State& s = *state_;
  const auto done = static_cast<CURLcode>(code);
  if (s.gate.refused) {
    return base::fail(BridgeFailure{BridgeFailure::Kind::refused, "the connection's peer was refused"});
  }
  long status = 0;
  curl_easy_getinfo(s.curl.get(), CURLINFO_RESPONSE_CODE, &status);
  if (s.sink.oversize) {
    return base::fail(
        BridgeFailure{BridgeFailure::Kind::oversize, "reply body over " + std::to_string(s.sink.cap) + " bytes"});
  }
  // The write error of a body the caller does not read is its own stop, after the headers.
  const bool stopped_at_body = done == CURLE_WRITE_ERROR && !s.request.read_body && status != 0;
  if (done != CURLE_OK && !stopped_at_body) {
    std::string text = s.error[0] != '\0' ? std::string(s.error) : std::string(curl_easy_strerror(done));
    const bool timed_out = done == CURLE_OPERATION_TIMEDOUT;
    return base::fail(BridgeFailure{.kind = BridgeFailure::Kind::transport,
                                    .text = std::move(text),
                                    .timed_out = timed_out,
                                    .cut_short = !timed_out && status != 0});
  }
  return BridgeReply{.status = status, .body = std::move(s.sink.body)};
}

base::Expected<BridgeReply, BridgeFailure> bridge_request(const BridgeRequest& request) {
  auto prepared = PreparedBridgeRequest::make(request);
  if (!prepared) return base::fail(std::move(prepared).error());
  const CURLcode done = curl_easy_perform(static_cast<CURL*>((*prepared)->handle()));
  return (*prepared)->outcome(done);
}

std::optional<base::json::Value> parse_bridge_body(std::string_view body) {
  auto value = base::json::parse(body);
  if (!value) return std::nullopt;
  return std::move(*value);
}

BridgePortOwner bridge_port_owner(std::uint32_t child, std::uint16_t port) {
  constexpr BridgePortOwner kUnknown{BridgePortOwner::Kind::unknown, 0};
  const auto listeners = winport::tcp_listeners_on(port);
  if (!listeners) return kUnknown;
  const winport::TcpOwnerRow* listener = nullptr;
  for (const winport::TcpOwnerRow& row : *listeners) {
    std::uint32_t address = 0;  // IPv4 rows keep the address in its mapped form
    std::memcpy(&address, row.local.address.data() + 12, 4);
    address = ntohl(address);
    if (address != INADDR_ANY && address != INADDR_LOOPBACK) continue;
    if (listener != nullptr) return kUnknown;  // more than one: nobody can say which answers
    listener = &row;
  }
  if (listener == nullptr) return BridgePortOwner{BridgePortOwner::Kind::not_listening, 0};
  const bool childs = child != 0 && winport::tcp_socket_held_by(child, listener->inode);
  return BridgePortOwner{BridgePortOwner::Kind::single, childs ? child : 0};
}

bool connection_served_by(std::uint32_t pid, const BridgeConnection& connection) {
  // Asked of `pid`'s own sockets: no scan of every process, so cheap enough for every request.
  auto endpoint = [](const std::string& ip, std::uint16_t port) -> std::optional<winport::TcpEndpoint> {
    sockaddr_storage address{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    if (::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) != 1) return std::nullopt;
    return winport::tcp_endpoint_of(address);
  };
  const auto server = endpoint(connection.peer_ip, connection.peer_port);
  const auto client = endpoint(connection.local_ip, connection.local_port);
  if (!server || !client) return false;
  const auto held = winport::tcp_server_end_held_by(pid, *server, *client);
  return held && *held;
}

}  // namespace quelto::app::assistant
