/*
 * Runs the shell's local HTTP server. HttpEngine calls Impl::route for each request head on its
 * I/O thread. route checks Host, method and path, then either answers at once or returns a handler
 * that receives the body later. Routes cover one-time open links, command calls, the event stream,
 * page-load notices, the bridge script and built-in assets. Impl is shared with every handler, so
 * a handler that outlives the server still finds its state. start() fixes the port and the origin
 * strings the checks compare against. stop() answers pending waits, closes event streams and stops
 * the engine.
 */
#include "shell/server.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/log.h"
#include "shell/http_engine.h"
#include "shell/random_token.h"
#include "shell/url.h"

namespace quelto::shell {
namespace {

constexpr std::string_view kInvokePrefix = "/ipc/invoke/";
constexpr std::string_view kOpenPrefix = "/open/";
// Command bodies reach 8 MiB (patch envelopes, configuration files); a larger one is
// answered 413 and never read.
constexpr std::size_t kMaxPayload = std::size_t{9} << 20;
// Handing a call over is a queue push; parsing its JSON is what takes time, and up to this
// size it takes less than a thread hop would.
constexpr std::size_t kInlineBody = std::size_t{64} << 10;

HttpResponse plain(int status, std::string_view text) { return HttpResponse::text(status, text); }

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

HttpRoute answer(HttpResponse response) { return HttpRoute::answer(std::move(response)); }

}  // namespace

// Each body handler holds this through shared_from_this, so its fields stay valid even if a worker
// runs after HttpServer is gone.
struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Impl(ServerDelegate& d, std::shared_ptr<EventHub> e, const AssetTable& a)
      : delegate(d), events(std::move(e)), assets(a) {}

  ServerDelegate& delegate;
  // Set before serving; null for a delegate that outlives every handler.
  std::weak_ptr<ServerDelegate> delegate_owner;
  // Chooses how hold_delegate() answers: false means the plain reference is used for every call.
  bool delegate_owned = false;
  std::shared_ptr<EventHub> events;
  const AssetTable& assets;

  // Filled by start(). Host and Origin must match these exactly, port included.
  std::uint16_t port = 0;
  std::string origin;
  std::string host_ip;
  std::string host_name;

  std::mutex m;
  bool stopping = false;
  // ?wait=1 calls not answered yet: stop() answers them 503.
  std::vector<HttpExchange> waits;

  // On the engine's I/O thread: the checks a head allows, then the route's work.
  HttpRoute route(const RequestHead& head);
  HttpRoute route_open(const RequestHead& head);
  HttpRoute route_invoke(const RequestHead& head);
  HttpRoute route_events(const RequestHead& head);
  HttpRoute route_page_load(const RequestHead& head);
  HttpRoute route_asset(const RequestHead& head);

  // On a worker thread (or the I/O thread, for a small body). The delegate, held for the
  // handler's run when its owner was given; null when the owner has gone.
  std::shared_ptr<ServerDelegate> hold_delegate() {
    // Not owned: a pointer that shares no ownership.
    if (!delegate_owned) return std::shared_ptr<ServerDelegate>(std::shared_ptr<void>(), &delegate);
    // With an owner given, null means the delegate is gone, and the caller answers 503. The
    // non-owning form above aliases an empty owner, so it is never null.
    return delegate_owner.lock();
  }
  void invoke(std::string command, std::string label, bool wait, HttpRequest request, HttpExchange exchange);
  void page_load(std::string label, HttpRequest request, HttpExchange exchange);

  bool host_ok(const RequestHead& head) const {
    if (head.count("Host") != 1) return false;
    const std::string_view host = head.value("Host");
    return host == host_ip || host == host_name;
  }

  // Origin: required for a POST, checked when present on a GET.
  bool origin_ok(const RequestHead& head, bool required) const {
    const std::size_t count = head.count("Origin");
    if (count == 0) return !required;
    return count == 1 && head.value("Origin") == origin;
  }

  std::optional<std::string> caller(const RequestHead& head) {
    // The window label comes only from the bearer token via the delegate. A missing, repeated or
    // empty token gives nullopt, which the routes answer 401.
    if (head.count("Authorization") != 1) return std::nullopt;
    const std::string_view token = bearer_token(head.value("Authorization"));
    if (token.empty()) return std::nullopt;
    return delegate.label_for_token(token);
  }

  // Registers a ?wait=1 call; false once the server is stopping.
  bool add_wait(const HttpExchange& exchange) {
    std::lock_guard lock(m);
    // Answered exchanges are pruned on each add, so the list does not grow with every waited call.
    std::erase_if(waits, [](const HttpExchange& w) { return w.answered(); });
    // Checked under the lock stop() uses to swap the list out. A wait is therefore either answered
    // 503 by stop() or refused here, and never missed.
    if (stopping) return false;
    waits.push_back(exchange);
    return true;
  }
};

HttpRoute HttpServer::Impl::route(const RequestHead& head) {
  // Host is checked first, for every method and path.
  if (!host_ok(head)) return answer(plain(403, "forbidden host"));
  const std::string_view path = head.path();
  const bool get = head.method == "GET";
  const bool read = get || head.method == "HEAD";
  const bool post = head.method == "POST";
  if (path.starts_with(kOpenPrefix) && get) return route_open(head);
  if (path.starts_with(kInvokePrefix) && post) return route_invoke(head);
  if (path == "/ipc/events" && get) return route_events(head);
  if (path == "/ipc/page-load" && post) return route_page_load(head);
  if (read && path == kBridgeScriptPath) {
    // The script is taken from the delegate on every request and marked no-store, so it is never
    // served from a cache.
    auto script = std::make_shared<const std::string>(delegate.bridge_script());
    return answer(HttpResponse::bytes(200, std::move(script), "text/javascript; charset=utf-8")
                      .header("Cache-Control", "no-store"));
  }
  // Any other GET or HEAD is an asset lookup. An unmatched POST is 404 rather than 405, because
  // POST is an allowed method.
  if (read) return route_asset(head);
  if (post) return answer(plain(404, "not found"));
  // Any other method, for example PUT, gets 405 with the list of allowed ones.
  return answer(plain(405, "method not allowed").header("Allow", "GET, HEAD, POST"));
}

HttpRoute HttpServer::Impl::route_open(const RequestHead& head) {
  if (!origin_ok(head, false)) return answer(plain(403, "forbidden origin"));
  // The code is the path after "/open/", taken as is; the delegate returns nothing for a code it
  // does not accept.
  auto opened = delegate.take_open_code(head.path().substr(kOpenPrefix.size()));
  if (!opened) {
    // An address used already (or never given): the page of the bare origin, told why, so it
    // says in the user's words how to get a fresh one. A tab that holds its window's token
    // opens that window as usual.
    static constexpr std::string_view kUsed =
        "<!doctype html><html><head><meta charset=\"utf-8\"><title></title></head><body><script>\n"
        "location.replace(\"/index.html?open=used\");\n</script></body></html>\n";
    return answer(HttpResponse::bytes(404, std::make_shared<const std::string>(kUsed), "text/html; charset=utf-8")
                      .header("Cache-Control", "no-store")
                      .header("Referrer-Policy", "no-referrer"));
  }

  // The page stores the token and an opened flag in sessionStorage, then uses location.replace.
  // The /open/ address with its code therefore leaves no history entry, and no-referrer keeps it
  // out of the Referer header.
  const std::string page_path = "/" + opened->page;
  std::string html =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title></title></head><body><script>\n"
      "sessionStorage.setItem(\"quelto.token\", " +
      script_literal(opened->token) +
      ");\n"
      "sessionStorage.setItem(\"quelto.opened\", \"1\");\n"
      "location.replace(" +
      script_literal(page_path) + ");\n</script></body></html>\n";
  // A new page of the window: one whose stream ended a moment ago has gone.
  events->page_started(opened->label);
  // origin + page_path gives the page's absolute URL for the started notice.
  delegate.page_load(PageLoadEvent{opened->label, origin + page_path, PageLoadStage::started});
  return answer(HttpResponse::bytes(200, std::make_shared<const std::string>(std::move(html)), "text/html; charset=utf-8")
                    .header("Cache-Control", "no-store")
                    .header("Referrer-Policy", "no-referrer"));
}

HttpRoute HttpServer::Impl::route_invoke(const RequestHead& head) {
  // Unlike the GET routes, a call must carry an Origin header, so a request without one is refused
  // 403.
  if (!origin_ok(head, true)) return answer(plain(403, "forbidden origin"));
  auto label = caller(head);
  if (!label) return answer(plain(401, "unauthorized"));
  // The command is the rest of the path, percent-decoded: "plugin%3Aapp%7Cname" gives
  // "plugin:app|name". A bad escape or an empty name answers 404.
  auto command = percent_decode(head.path().substr(kInvokePrefix.size()));
  if (!command || command->empty()) return answer(plain(404, "unknown command"));
  // Any type but these two is refused 415 before a byte of the body is read.
  const std::string type = media_type(head.value("Content-Type"));
  if (type != "application/json" && type != "application/octet-stream") {
    return answer(plain(415, "unsupported content type"));
  }
  // Only "wait=1" asks for the answer in this response. Any other value, or none, gets 202 with a
  // call id, and the answer arrives on the event stream.
  const bool wait = query_parameter(head.query(), "wait") == "1";
  // A command that bounds its body lower is refused with its own text before a byte is read.
  std::optional<CallBodyLimit> limit = delegate.call_body_limit(*command);
  // The handler keeps the server's state: a worker let go at the stop may still run it.
  HttpRoute route =
      HttpRoute::handle(limit ? std::min(limit->bytes, kMaxPayload) : kMaxPayload,
                        [self = shared_from_this(), command = std::move(*command), label = std::move(*label),
                         wait](HttpRequest request, HttpExchange exchange) mutable {
                          self->invoke(std::move(command), std::move(label), wait, std::move(request), std::move(exchange));
                        })
          .trusted()
          .inline_up_to(kInlineBody);
  // The body bound is the command's own bound capped at kMaxPayload. A command with its own bound
  // refuses a larger body with its own text rather than the generic one.
  if (limit) return std::move(route).refusing_larger_with(std::move(limit->refusal));
  return route;
}

void HttpServer::Impl::invoke(std::string command, std::string label, bool wait, HttpRequest request,
                              HttpExchange exchange) {
  Payload args;
  // The handler sees only the request, so it reads the type again. route_invoke let through only
  // JSON or octet-stream, so anything else here is raw bytes.
  if (media_type(request.head.value("Content-Type")) == "application/json") {
    auto parsed = base::json::parse(request.body);
    // The parser's error text is passed back in the 400 body.
    if (!parsed) return exchange.respond(plain(400, "invalid JSON arguments: " + parsed.error()));
    args.json = std::move(*parsed);
  } else {
    args.raw = std::move(request.body);
  }

  const std::shared_ptr<ServerDelegate> held = hold_delegate();
  // The delegate is checked only after the body is parsed. If its owner has gone, the answer is
  // 503 and the command never runs.
  if (!held) return exchange.respond(plain(503, "the shell is shutting down"));
  if (wait) {
    // The exchange stays open until the reply fires: 200 for ok, 422 for an error, with the JSON
    // text as the body. If stop() comes first, it answers 503.
    if (!add_wait(exchange)) return exchange.respond(plain(503, "the shell is shutting down"));
    Reply reply(command, [exchange](bool ok, std::string json) {
      exchange.respond(HttpResponse::json(ok ? 200 : 422, std::move(json)));
    });
    held->invoke(std::move(command), std::move(label), std::move(args), std::move(reply));
    return;
  }

  // A fresh random id ties the later answer to this call. The sink holds only a weak hub, so a
  // reply after shutdown is dropped.
  const std::string call_id = random_token();
  std::weak_ptr<EventHub> hub = events;
  Reply reply(command, [hub, call_id, target_label = label](bool ok, std::string json) {
    auto events = hub.lock();
    if (!events) return;  // the shell is gone, and every stream with it
    // The reply JSON is spliced in as is, giving for example
    // {"callId":"<id>","ok":true,"result":42}, or "error" in place of "result" when ok is false.
    std::string data = "{\"callId\":\"" + call_id + "\",\"ok\":" + (ok ? "true,\"result\":" : "false,\"error\":");
    data += json;
    data += '}';
    events->emit_reply(target_label, call_id, data);
  });
  held->invoke(std::move(command), std::move(label), std::move(args), std::move(reply));
  // The delegate may answer before this line runs, so the reply event can reach the stream before
  // the 202 does.
  exchange.respond(HttpResponse::json(202, "{\"callId\":\"" + call_id + "\"}"));
}

HttpRoute HttpServer::Impl::route_events(const RequestHead& head) {
  if (!origin_ok(head, false)) return answer(plain(403, "forbidden origin"));
  auto label = caller(head);
  if (!label) return answer(plain(401, "unauthorized"));
  // The stream is opened here and released by the close callback. The callback holds only a weak
  // hub, so it does nothing once the hub is gone.
  auto stream = events->open(*label);
  HttpResponse response;
  response.header("Cache-Control", "no-store").header("Content-Type", "text/event-stream");
  return HttpRoute::stream(std::move(response), stream,
                           [hub = std::weak_ptr<EventHub>(events), stream] {
                             if (auto events = hub.lock()) events->release(stream);
                           })
      .trusted();
}

HttpRoute HttpServer::Impl::route_page_load(const RequestHead& head) {
  if (!origin_ok(head, true)) return answer(plain(403, "forbidden origin"));
  auto label = caller(head);
  if (!label) return answer(plain(401, "unauthorized"));
  // Page-load notices share the command body bound and the inline size, and the body is read
  // before page_load runs.
  return HttpRoute::handle(kMaxPayload, [self = shared_from_this(), label = std::move(*label)](
                                            HttpRequest request, HttpExchange exchange) mutable {
           self->page_load(std::move(label), std::move(request), std::move(exchange));
         })
      .trusted()
      .inline_up_to(kInlineBody);
}

void HttpServer::Impl::page_load(std::string label, HttpRequest request, HttpExchange exchange) {
  auto parsed = base::json::parse(request.body);
  if (!parsed) return exchange.respond(plain(400, "invalid JSON"));
  const base::json::Value* stage = parsed->get("stage");
  const base::json::Value* url = parsed->get("url");
  // Both stage and url must be JSON strings; only "started" and "finished" are accepted as stages,
  // and anything else is a 400.
  if (!stage || !stage->as_string() || !url || !url->as_string()) {
    return exchange.respond(plain(400, "stage and url expected"));
  }
  PageLoadEvent event{std::move(label), *url->as_string(), PageLoadStage::started};
  if (*stage->as_string() == "finished") {
    event.stage = PageLoadStage::finished;
  } else if (*stage->as_string() != "started") {
    return exchange.respond(plain(400, "unknown stage"));
  }
  const std::shared_ptr<ServerDelegate> held = hold_delegate();
  if (!held) return exchange.respond(plain(503, "the shell is shutting down"));
  // As in route_open, a started notice first tells the hub that the window has a new page, and
  // only then the delegate.
  if (event.stage == PageLoadStage::started) events->page_started(event.label);
  held->page_load(std::move(event));
  HttpResponse done;
  // 204 with no body acknowledges the notice.
  done.status = 204;
  exchange.respond(std::move(done));
}

HttpRoute HttpServer::Impl::route_asset(const RequestHead& head) {
  if (!origin_ok(head, false)) return answer(plain(403, "forbidden origin"));
  // The path is percent-decoded before lookup and the query is ignored; "/" maps to /index.html.
  auto decoded = percent_decode(head.path());
  if (!decoded) return answer(plain(404, "not found"));
  const std::string path = *decoded == "/" ? std::string("/index.html") : *decoded;
  const Asset* asset = assets.find(path);
  if (!asset) return answer(plain(404, "not found"));
  const std::string type(content_type_for_path(path));
  // A client that accepts br gets the stored Brotli bytes unchanged. Vary keeps caches from
  // serving one form to the other.
  if (accepts_encoding(head.value("Accept-Encoding"), "br")) {
    auto stored = std::make_shared<const std::string>(reinterpret_cast<const char*>(asset->brotli), asset->brotli_size);
    return answer(HttpResponse::bytes(200, std::move(stored), type)
                      .header("Cache-Control", "no-cache")
                      .header("Vary", "Accept-Encoding")
                      .header("Content-Encoding", "br"));
  }
  // Inflating takes a while for the larger scripts: off the I/O thread.
  return HttpRoute::handle(0, [asset, type](HttpRequest, HttpExchange exchange) {
    auto plain_bytes = brotli_decompress(asset->compressed());
    if (!plain_bytes) return exchange.respond(plain(500, "damaged asset"));
    exchange.respond(HttpResponse::bytes(200, std::make_shared<const std::string>(std::move(*plain_bytes)), type)
                         .header("Cache-Control", "no-cache")
                         .header("Vary", "Accept-Encoding"));
  });
}

HttpServer::HttpServer(ServerDelegate& delegate, std::shared_ptr<EventHub> events, const AssetTable& assets,
                       base::Clock& clock)
    : impl_(std::make_shared<Impl>(delegate, std::move(events), assets)),
      engine_(std::make_unique<HttpEngine>([impl = impl_](const RequestHead& head) { return impl->route(head); },
                                           clock)) {}

HttpServer::~HttpServer() { stop(); }

void HttpServer::hold_delegate_while_handling(std::weak_ptr<ServerDelegate> owner) {
  // Handlers read these two fields without a lock, so this call belongs before start().
  impl_->delegate_owner = std::move(owner);
  impl_->delegate_owned = true;
}

base::Result<void> HttpServer::start(std::uint16_t port) {
  Impl& s = *impl_;
  HttpEngine& engine = *engine_;
  // Starts as a failure, so that port 0 goes straight to the fallback below.
  base::Result<void> bound = base::fail(0, "no port asked for");
  if (port != 0) {
    bound = engine.listen(port);
    // An unavailable requested port is logged and replaced by any free port through listen(0).
    if (!bound) base::diag_log_line("shell event=port_fallback port=" + std::to_string(port) + " reason=port_unavailable");
  }
  if (!bound) bound = engine.listen(0);
  if (!bound) return base::fail(0, "the shell cannot listen on 127.0.0.1");
  // After a fallback the bound port differs from the one asked for; the origin and Host strings
  // use the bound one.
  s.port = engine.port();
  s.origin = "http://127.0.0.1:" + std::to_string(s.port);
  s.host_ip = "127.0.0.1:" + std::to_string(s.port);
  s.host_name = "localhost:" + std::to_string(s.port);
  return engine.serve();
}

void HttpServer::stop() {
  Impl& s = *impl_;
  std::vector<HttpExchange> waits;
  {
    std::lock_guard lock(s.m);
    // A second stop(), including the destructor's after an explicit stop, returns here.
    if (s.stopping) return;
    s.stopping = true;
    waits.swap(s.waits);
  }
  // Waits are answered outside the lock, after stopping is set, so no new wait can join. Streams
  // close before the engine stops.
  for (const auto& w : waits) w.respond(plain(503, "the shell is shutting down"));
  s.events->close_all();
  engine_->stop();
}

std::uint16_t HttpServer::port() const { return impl_->port; }

std::string HttpServer::origin() const { return impl_->origin; }

}  // namespace quelto::shell
