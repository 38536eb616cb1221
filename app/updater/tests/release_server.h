#pragma once
// A small loopback HTTP server for the updater's tests: each path answers as the test
// scripts it (status, body, with or without Content-Length, in chunks of a given size).

#include <httplib.h>

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace quelto::app::updater::testing {

struct Route {
  int status = 200;
  std::string body;
  bool content_length = true;  // false: chunked transfer, no length
  // Most bytes written per call of a content provider.
  std::size_t chunk = 65536;
};

class ReleaseServer {
 public:
  ReleaseServer() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      Route route;
      {
        std::lock_guard lock(m_);
        auto it = routes_.find(req.path);
        if (it == routes_.end()) {
          res.status = 404;
          return;
        }
        route = it->second;
      }
      res.status = route.status;
      // The body is shared with the providers, which may be called after this handler returns.
      auto body = std::make_shared<std::string>(route.body);
      const std::size_t chunk = route.chunk;
      auto provider = [body, chunk](std::size_t offset, httplib::DataSink& sink) {
        const std::size_t n = std::min(chunk, body->size() - offset);
        sink.write(body->data() + offset, n);
        return true;
      };
      if (body->empty()) {
        res.set_content("", "application/octet-stream");
      } else if (route.content_length) {
        res.set_content_provider(body->size(), "application/octet-stream",
                                 [provider](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                   return provider(offset, sink);
                                 });
      } else {
        // Chunked calls get no useful offset, so the providers share this counter and signal done
        // once it reaches the body's size.
        auto sent = std::make_shared<std::size_t>(0);
        res.set_chunked_content_provider("application/octet-stream",
                                         [body, chunk, sent](std::size_t, httplib::DataSink& sink) {
                                           if (*sent >= body->size()) {
                                             sink.done();
                                             return true;
                                           }
                                           const std::size_t n = std::min(chunk, body->size() - *sent);
                                           sink.write(body->data() + *sent, n);
                                           *sent += n;
                                           return true;
                                         });
      }
    });
    // bind_to_any_port returns the port the system chose; url() and port() report it.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // The socket listens already; waiting here only keeps stop() from racing the start.
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~ReleaseServer() {
    server_.stop();
    thread_.join();
  }
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  void route(const std::string& path, Route r) {
    std::lock_guard lock(m_);
    routes_[path] = std::move(r);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int port() const { return port_; }

 private:
  httplib::Server server_;
  std::mutex m_;
  std::map<std::string, Route> routes_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace quelto::app::updater::testing
