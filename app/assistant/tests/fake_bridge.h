#pragma once
// A scripted HTTP listener on a free loopback port for the bridge client's tests: it keeps
// each request's raw bytes and answers with the bytes the test chose, whole, trickled a byte
// at a time, or not at all.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <atomic>

namespace quelto::app::assistant::fakes {

struct FakeReply {
  std::string bytes = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
  // Sent one byte per step; zero sends at once.
  std::chrono::milliseconds trickle{0};
  // Keeps the connection open after the reply instead of closing it.
  bool keep_open = false;
};

class FakeBridge {
 public:
  explicit FakeBridge(FakeReply reply = {});
  ~FakeBridge();
  FakeBridge(const FakeBridge&) = delete;
  FakeBridge& operator=(const FakeBridge&) = delete;

  std::uint16_t port() const { return port_; }
  void set_reply(FakeReply reply);
  // Every request received so far, raw (head and body).
  std::vector<std::string> requests() const;
  // The requests that carried anything: a connection refused before a byte was sent may still
  // be accepted here, as an empty request.
  std::size_t requests_sent() const;
  // Whether a client closed its connection before the whole reply was sent.
  bool saw_early_close() const { return early_close_.load(); }
  // Closes every connection it holds open and takes no more: a client waiting for a reply
  // that never comes gets the end of its connection.
  void hang_up() { closing_ = true; }

 private:
  void serve(int client);

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> closing_{false};
  std::atomic<bool> early_close_{false};
  mutable std::mutex m_;
  FakeReply reply_;
  std::vector<std::string> requests_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// A reply with status `code` and a JSON body.
FakeReply json_reply(int code, const std::string& body);

}  // namespace quelto::app::assistant::fakes
