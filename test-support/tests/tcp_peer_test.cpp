/*
 * The fixture binds a loopback listener, connects a TcpPeer to it and accepts the server end, so
 * each test drives both sides. The tests check open_and_unanswered before and after the server
 * answers, closes or resets, and what the reads then return.
 */
#include "test-support/tcp_peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "test-support/eventually.h"

namespace quelto::testing {
namespace {

// A loopback listener and the one connection a TcpPeer made to it, seen from the server side.
class TcpPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener_, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // sin_port stays 0, so bind picks a free port, which getsockname reads back.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener_, 1), 0);
    ASSERT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size), 0);
    // connect completes through the listen backlog before accept runs on this same thread.
    peer_ = std::make_unique<TcpPeer>(ntohs(addr.sin_port));
    ASSERT_TRUE(peer_->connected());
    server_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(server_, 0);
  }
  void TearDown() override {
    if (server_ >= 0) ::close(server_);
    if (listener_ >= 0) ::close(listener_);
  }

  int listener_ = -1;
  int server_ = -1;
  std::unique_ptr<TcpPeer> peer_;
};

TEST_F(TcpPeerTest, AConnectionNothingCameBackOnIsOpenAndUnanswered) {
  EXPECT_TRUE(peer_->open_and_unanswered());
  ASSERT_TRUE(peer_->send("GET"));
  EXPECT_TRUE(peer_->open_and_unanswered());  // what the peer sent itself does not count
}

TEST_F(TcpPeerTest, AnAnswerIsSeenAndLeftForTheReads) {
  ASSERT_EQ(::send(server_, "HTTP/1.1 408", 12, MSG_NOSIGNAL), 12);
  // The bytes arrive asynchronously, so the check is retried until they are seen.
  EXPECT_TRUE(eventually([&] { return !peer_->open_and_unanswered(); }));
  ::close(server_);
  // Closing the server end lets read_to_end see the end, and -1 keeps TearDown from closing it a
  // second time.
  server_ = -1;
  ASSERT_TRUE(peer_->read_to_end());
  EXPECT_EQ(peer_->received(), "HTTP/1.1 408");
  EXPECT_FALSE(peer_->open_and_unanswered());
}

// The other side closes the connection (false) or resets it (true).
class TcpPeerEndTest : public TcpPeerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TcpPeerEndTest, AConnectionTheOtherSideEndedIsNotOpen) {
  if (GetParam()) {
    // Lingering on with a zero timeout makes close send a reset instead of an orderly close.
    const linger abort{1, 0};
    ::setsockopt(server_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  ::close(server_);
  server_ = -1;
  EXPECT_TRUE(eventually([&] { return !peer_->open_and_unanswered(); }));
  EXPECT_TRUE(peer_->read_to_end());
  // Neither kind of ending delivers any bytes.
  EXPECT_TRUE(peer_->received().empty());
}

INSTANTIATE_TEST_SUITE_P(ClosedOrReset, TcpPeerEndTest, ::testing::Bool());

}  // namespace
}  // namespace quelto::testing
