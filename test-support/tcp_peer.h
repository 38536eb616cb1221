#pragma once
// A raw TCP client on loopback, for tests that must send exactly the bytes they choose (a
// head trickled byte by byte, a connection that stays silent) and see exactly what comes
// back, the end of the connection included. Reads wait at most kPatience.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quelto::testing {

class TcpPeer {
 public:
  // Connects to 127.0.0.1:`port`. A `receive_buffer` other than 0 shrinks the socket's
  // receive buffer first (a client that reads slowly fills up sooner).
  explicit TcpPeer(std::uint16_t port, int receive_buffer = 0);
  ~TcpPeer();
  TcpPeer(const TcpPeer&) = delete;
  TcpPeer& operator=(const TcpPeer&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Writes all of `bytes`; false when the connection is gone.
  bool send(std::string_view bytes);
  // Reads until `needle` has arrived; false when the connection ended first or the patience
  // ran out.
  bool read_until(std::string_view needle);
  // Reads until the other side has closed the connection (a reset counts); false when
  // `bound` (the patience) ran out first.
  bool read_to_end(std::chrono::milliseconds bound);
  bool read_to_end();
  // Whether the connection is still open with nothing come back on it yet, checked without
  // waiting: false once the other side has answered, closed or reset it. Whatever did arrive
  // is left for the reads above.
  bool open_and_unanswered();
  const std::string& received() const { return received_; }

 private:
  // One read of whatever arrives within `bound`; false at the end or after it.
  bool read_some(std::chrono::milliseconds bound);

  int fd_ = -1;
  bool ended_ = false;
  std::string received_;
};

}  // namespace quelto::testing
