#include "shell/server.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/log.h"
#include "base/thread.h"
#include "shell/random_token.h"
#include "shell/url.h"

namespace quelto::shell {
namespace {

constexpr std::string_view kInvokePrefix = "/ipc/invoke/";
constexpr std::string_view kOpenPrefix = "/open/";
// Browsers keep several connections per origin and every event stream holds one thread.
constexpr std::size_t kServerThreads = 48;
// Command bodies reach 8 MiB (patch envelopes, configuration files); a larger one is
// answered 413 and never dispatched.
constexpr std::size_t kMaxPayload = std::size_t{9} << 20;
constexpr auto kKeepAlivePeriod = std::chrono::seconds(15);

void plain(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_content(std::string(text) + "\n", "text/plain; charset=utf-8");
}

void json_response(httplib::Response& res, int status, std::string json) {
  res.status = status;
  res.set_content(std::move(json), "application/json");
}

// A string as a JavaScript literal that is safe inside an inline <script>.
std::string script_literal(std::string_view s) {
  std::string lit;
  base::json::append_string_literal(lit, s);
  std::string out;
  for (char c : lit) {
    if (c == '<') {
      out += "\\u003c";
    } else {
      out += c;
    }
  }
  return out;
}

// Serves `body` as is: a content provider keeps the server from compressing it again.
void serve_bytes(httplib::Response& res, std::shared_ptr<const std::string> body, std::string_view type) {
  const std::size_t size = body->size();
  res.set_content_provider(size, std::string(type),
                           [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             return sink.write(body->data() + offset, length);
                           });
}

struct WaitSlot {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;
  bool ok = false;
  std::string json;
};

}  // namespace

struct HttpServer::Impl {
  Impl(ServerDelegate& d, std::shared_ptr<EventHub> e, const AssetTable& a, base::Clock& c)
      : delegate(d), events(std::move(e)), assets(a), clock(c) {}

  ServerDelegate& delegate;
  std::shared_ptr<EventHub> events;
  const AssetTable& assets;
  base::Clock& clock;

  httplib::Server svr;
  std::uint16_t port = 0;
  std::string origin;
  std::string host_ip;
  std::string host_name;
  base::JoinHandle thread;

  std::mutex m;
  bool stopping = false;
  std::vector<std::weak_ptr<WaitSlot>> waits;

  void install_routes();

  bool host_ok(const httplib::Request& req) const {
    if (req.get_header_value_count("Host") != 1) return false;
    const std::string host = req.get_header_value("Host");
    return host == host_ip || host == host_name;
  }

  // Origin: required for a POST, checked when present on a GET.
  bool origin_ok(const httplib::Request& req, bool required) const {
    const std::size_t count = req.get_header_value_count("Origin");
    if (count == 0) return !required;
    return count == 1 && req.get_header_value("Origin") == origin;
  }

  std::optional<std::string> caller(const httplib::Request& req) {
    if (req.get_header_value_count("Authorization") != 1) return std::nullopt;
    const std::string header = req.get_header_value("Authorization");
    const std::string_view token = bearer_token(header);
    if (token.empty()) return std::nullopt;
    return delegate.label_for_token(token);
  }

  void handle_open(const httplib::Request& req, httplib::Response& res);
  void handle_invoke(const httplib::Request& req, httplib::Response& res);
  void handle_events(const httplib::Request& req, httplib::Response& res);
  void handle_page_load(const httplib::Request& req, httplib::Response& res);
  void handle_asset(const httplib::Request& req, httplib::Response& res);

  std::shared_ptr<WaitSlot> new_wait() {
    auto slot = std::make_shared<WaitSlot>();
    std::lock_guard lock(m);
    std::erase_if(waits, [](const auto& w) { return w.expired(); });
    if (stopping) slot->abandoned = true;
    waits.push_back(slot);
    return slot;
  }
};

void HttpServer::Impl::install_routes() {
  svr.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  svr.set_payload_max_length(kMaxPayload);
  // Replies are small and answered at once: without this, Nagle's algorithm and delayed
  // acknowledgements add about 40 ms to every command round trip.
  svr.set_tcp_nodelay(true);
  // The library's default adds SO_REUSEPORT, with which a second listener of the same user
  // would share the port instead of finding it taken.
  svr.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  svr.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (!host_ok(req)) {
      plain(res, 403, "forbidden host");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  svr.Get(R"(/open/.*)", [this](const auto& req, auto& res) { handle_open(req, res); });
  svr.Post(R"(/ipc/invoke/.*)", [this](const auto& req, auto& res) { handle_invoke(req, res); });
  svr.Get("/ipc/events", [this](const auto& req, auto& res) { handle_events(req, res); });
  svr.Post("/ipc/page-load", [this](const auto& req, auto& res) { handle_page_load(req, res); });
  svr.Get(std::string(kBridgeScriptPath), [this](const httplib::Request&, httplib::Response& res) {
    serve_bytes(res, std::make_shared<const std::string>(delegate.bridge_script()), "text/javascript; charset=utf-8");
    res.set_header("Cache-Control", "no-store");
  });
  svr.Get(R"(.*)", [this](const auto& req, auto& res) { handle_asset(req, res); });
}

void HttpServer::Impl::handle_open(const httplib::Request& req, httplib::Response& res) {
  if (!origin_ok(req, false)) return plain(res, 403, "forbidden origin");
  std::string_view target = req.target;
  target = target.substr(0, target.find('?'));
  if (!target.starts_with(kOpenPrefix)) return plain(res, 404, "not found");
  auto opened = delegate.take_open_code(target.substr(kOpenPrefix.size()));
  if (!opened) return plain(res, 404, "not found");

  const std::string page_path = "/" + opened->page;
  std::string html =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title></title></head><body><script>\n"
      "sessionStorage.setItem(\"quelto.token\", " +
      script_literal(opened->token) +
      ");\n"
      "sessionStorage.setItem(\"quelto.opened\", \"1\");\n"
      "location.replace(" +
      script_literal(page_path) + ");\n</script></body></html>\n";
  serve_bytes(res, std::make_shared<const std::string>(std::move(html)), "text/html; charset=utf-8");
  res.set_header("Cache-Control", "no-store");
  res.set_header("Referrer-Policy", "no-referrer");
  delegate.page_load(PageLoadEvent{opened->label, origin + page_path, PageLoadStage::started});
}

void HttpServer::Impl::handle_invoke(const httplib::Request& req, httplib::Response& res) {
  if (!origin_ok(req, true)) return plain(res, 403, "forbidden origin");
  auto label = caller(req);
  if (!label) return plain(res, 401, "unauthorized");

  std::string_view target = req.target;
  target = target.substr(0, target.find('?'));
  if (!target.starts_with(kInvokePrefix)) return plain(res, 404, "unknown command");
  auto command = percent_decode(target.substr(kInvokePrefix.size()));
  if (!command || command->empty()) return plain(res, 404, "unknown command");

  Payload args;
  const std::string type = media_type(req.get_header_value("Content-Type"));
  if (type == "application/json") {
    auto parsed = base::json::parse(req.body);
    if (!parsed) return plain(res, 400, "invalid JSON arguments: " + parsed.error());
    args.json = std::move(*parsed);
  } else if (type == "application/octet-stream") {
    args.raw = req.body;
  } else {
    return plain(res, 415, "unsupported content type");
  }

  const std::string call_id = random_token();
  if (req.get_param_value("wait") == "1") {
    auto slot = new_wait();
    Reply reply(*command, [slot](bool ok, std::string json) {
      {
        std::lock_guard lock(slot->m);
        slot->done = true;
        slot->ok = ok;
        slot->json = std::move(json);
      }
      slot->cv.notify_all();
    });
    delegate.invoke(*command, *label, std::move(args), std::move(reply));
    std::unique_lock lock(slot->m);
    clock.wait(lock, slot->cv, [&] { return slot->done || slot->abandoned; });
    if (!slot->done) return plain(res, 503, "the shell is shutting down");
    return json_response(res, slot->ok ? 200 : 422, std::move(slot->json));
  }

  std::weak_ptr<EventHub> hub = events;
  Reply reply(*command, [hub, call_id, target_label = *label](bool ok, std::string json) {
    auto events = hub.lock();
    if (!events) return;  // the shell is gone, and every stream with it
    std::string data = "{\"callId\":\"" + call_id + "\",\"ok\":" + (ok ? "true,\"result\":" : "false,\"error\":");
    data += json;
    data += '}';
    events->emit(kIpcReplyEvent, data, target_label);
  });
  delegate.invoke(*command, *label, std::move(args), std::move(reply));
  json_response(res, 202, "{\"callId\":\"" + call_id + "\"}");
}

void HttpServer::Impl::handle_events(const httplib::Request& req, httplib::Response& res) {
  if (!origin_ok(req, false)) return plain(res, 403, "forbidden origin");
  auto label = caller(req);
  if (!label) return plain(res, 401, "unauthorized");
  auto stream = events->open(*label);
  std::weak_ptr<EventHub> hub = events;
  base::Clock* c = &clock;
  res.set_header("Cache-Control", "no-store");
  res.set_chunked_content_provider(
      "text/event-stream",
      [stream, c](std::size_t, httplib::DataSink& sink) {
        auto text = stream->next(*c, kKeepAlivePeriod);
        if (!text) return false;
        return sink.write(text->data(), text->size());
      },
      [hub, stream](bool) {
        if (auto events = hub.lock()) events->release(stream);
      });
}

void HttpServer::Impl::handle_page_load(const httplib::Request& req, httplib::Response& res) {
  if (!origin_ok(req, true)) return plain(res, 403, "forbidden origin");
  auto label = caller(req);
  if (!label) return plain(res, 401, "unauthorized");
  auto parsed = base::json::parse(req.body);
  if (!parsed) return plain(res, 400, "invalid JSON");
  const base::json::Value* stage = parsed->get("stage");
  const base::json::Value* url = parsed->get("url");
  if (!stage || !stage->as_string() || !url || !url->as_string()) return plain(res, 400, "stage and url expected");
  PageLoadEvent event{*label, *url->as_string(), PageLoadStage::started};
  if (*stage->as_string() == "finished") {
    event.stage = PageLoadStage::finished;
  } else if (*stage->as_string() != "started") {
    return plain(res, 400, "unknown stage");
  }
  delegate.page_load(std::move(event));
  res.status = 204;
}

void HttpServer::Impl::handle_asset(const httplib::Request& req, httplib::Response& res) {
  if (!origin_ok(req, false)) return plain(res, 403, "forbidden origin");
  const std::string path = req.path == "/" ? std::string("/index.html") : req.path;
  const Asset* asset = assets.find(path);
  if (!asset) return plain(res, 404, "not found");
  const std::string_view type = content_type_for_path(path);
  res.set_header("Cache-Control", "no-cache");
  res.set_header("Vary", "Accept-Encoding");
  if (accepts_encoding(req.get_header_value("Accept-Encoding"), "br")) {
    res.set_header("Content-Encoding", "br");
    serve_bytes(res, std::make_shared<const std::string>(reinterpret_cast<const char*>(asset->brotli), asset->brotli_size),
                type);
    return;
  }
  auto plain_bytes = brotli_decompress(asset->compressed());
  if (!plain_bytes) return plain(res, 500, "damaged asset");
  serve_bytes(res, std::make_shared<const std::string>(std::move(*plain_bytes)), type);
}

HttpServer::HttpServer(ServerDelegate& delegate, std::shared_ptr<EventHub> events, const AssetTable& assets,
                       base::Clock& clock)
    : impl_(std::make_unique<Impl>(delegate, std::move(events), assets, clock)) {
  impl_->install_routes();
}

HttpServer::~HttpServer() { stop(); }

base::Result<void> HttpServer::start(std::uint16_t port) {
  Impl& s = *impl_;
  int bound = -1;
  if (port != 0) {
    if (s.svr.bind_to_port("127.0.0.1", port)) {
      bound = port;
    } else {
      base::diag_log_line("shell event=port_fallback port=" + std::to_string(port) + " reason=port_unavailable");
    }
  }
  if (bound < 0) bound = s.svr.bind_to_any_port("127.0.0.1");
  if (bound <= 0) return base::fail(0, "the shell cannot listen on 127.0.0.1");
  s.port = static_cast<std::uint16_t>(bound);
  s.origin = "http://127.0.0.1:" + std::to_string(s.port);
  s.host_ip = "127.0.0.1:" + std::to_string(s.port);
  s.host_name = "localhost:" + std::to_string(s.port);

  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto thread = base::spawn_named("quelto-shell-http", [&svr = s.svr, ended] {
    svr.listen_after_bind();
    ended->store(true);
  });
  if (!thread) return base::fail(thread.error());
  s.thread = std::move(*thread);
  // stop() only reaches a server whose loop has begun, which the loop marks first thing.
  while (!s.svr.is_running() && !ended->load()) std::this_thread::yield();
  return {};
}

void HttpServer::stop() {
  Impl& s = *impl_;
  std::vector<std::shared_ptr<WaitSlot>> waits;
  {
    std::lock_guard lock(s.m);
    if (s.stopping) return;
    s.stopping = true;
    for (auto& w : s.waits) {
      if (auto slot = w.lock()) waits.push_back(std::move(slot));
    }
    s.waits.clear();
  }
  for (auto& slot : waits) {
    {
      std::lock_guard lock(slot->m);
      slot->abandoned = true;
    }
    slot->cv.notify_all();
  }
  s.events->close_all();
  if (s.thread.joinable()) {
    s.svr.stop();
    s.thread.join();
  }
}

std::uint16_t HttpServer::port() const { return impl_->port; }

std::string HttpServer::origin() const { return impl_->origin; }

}  // namespace quelto::shell
