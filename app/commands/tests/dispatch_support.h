#pragma once
// Calls as the shell delivers them, and a slot that catches their one reply.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "shell/ipc.h"
#include "test-support/eventually.h"

namespace quelto::app::commands::testing {

struct ReplyRecord {
  bool ok = false;
  std::string json;

  friend bool operator==(const ReplyRecord&, const ReplyRecord&) = default;
  friend void PrintTo(const ReplyRecord& r, std::ostream* os) { *os << (r.ok ? "ok " : "error ") << r.json; }
};

// Every answer a call got (a second one would show a broken one-reply rule).
class ReplySlot {
 public:
  shell::Reply reply(std::string command) {
    return shell::Reply(std::move(command), [this](bool ok, std::string json) {
      std::lock_guard lock(m_);
      answers_.push_back({ok, std::move(json)});
      cv_.notify_all();
    });
  }

  // The first answer, once there is one.
  std::optional<ReplyRecord> wait() {
    std::unique_lock lock(m_);
    if (!cv_.wait_for(lock, quelto::testing::kPatience, [this] { return !answers_.empty(); })) return std::nullopt;
    return answers_.front();
  }
  bool answered() const {
    std::lock_guard lock(m_);
    return !answers_.empty();
  }
  std::size_t count() const {
    std::lock_guard lock(m_);
    return answers_.size();
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<ReplyRecord> answers_;
};

inline shell::Invocation json_call(ReplySlot& slot, std::string command, std::string_view args_json,
                                   std::string window = "main") {
  shell::Invocation call;
  call.command = command;
  call.window_label = std::move(window);
  auto parsed = base::json::parse(args_json);
  EXPECT_TRUE(parsed.has_value()) << args_json;
  if (parsed) call.args.json = std::move(*parsed);
  call.reply = slot.reply(std::move(command));
  return call;
}

inline shell::Invocation raw_call(ReplySlot& slot, std::string command, std::string bytes,
                                  std::string window = "main") {
  shell::Invocation call;
  call.command = command;
  call.window_label = std::move(window);
  call.args.raw = std::move(bytes);
  call.reply = slot.reply(std::move(command));
  return call;
}

// A one-shot gate a stand-in body waits on.
class Gate {
 public:
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, quelto::testing::kPatience, [this] { return open_; });
  }
  bool is_open() const {
    std::lock_guard lock(m_);
    return open_;
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The JSON string of `text`, as error replies carry it.
inline std::string json_string(std::string_view text) {
  std::string out;
  base::json::append_string_literal(out, text);
  return out;
}

// The reply of a call that failed with `text`.
inline ReplyRecord error_reply(std::string_view text) { return {false, json_string(text)}; }

}  // namespace quelto::app::commands::testing
