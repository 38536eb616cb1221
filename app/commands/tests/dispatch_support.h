#pragma once
// Calls as the shell delivers them, and a slot that catches their one reply.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/commands/command_registry.h"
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

// Runs the body of `name` from `registry` as the dispatcher runs it for the window "main"
// (blocking steps on `runtime`, in place when null) and waits for its one reply: the result
// JSON, or the failure text.
inline base::Expected<std::string, std::string> call_registered(const CommandRegistry& registry, std::string_view name,
                                                                const std::string& args_json = "{}",
                                                                CommandRuntime* runtime = nullptr) {
  const CommandEntry* entry = registry.find(name);
  if (entry == nullptr) return base::fail("no command " + std::string(name));
  auto args = base::json::parse(args_json);
  if (!args) return base::fail("bad args: " + args.error());
  const CommandCall call(name, "main", *args, entry->spec, nullptr, runtime);
  if (const auto* plain = std::get_if<CallBody>(&entry->body)) {
    auto r = (*plain)(call);
    if (r) return *r;
    return base::fail(r.error());
  }
  const auto* body = std::get_if<DeferredBody>(&entry->body);
  if (body == nullptr) return base::fail("unexpected body form: " + std::string(name));
  auto replied = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto answer = replied->get_future();
  Responder reply(shell::Reply(std::string(name), [replied](bool ok, std::string text) {
    replied->set_value({ok, std::move(text)});
  }));
  (*body)(call, std::move(reply));
  if (answer.wait_for(quelto::testing::kPatience) != std::future_status::ready) return base::fail(std::string("no reply"));
  auto [ok, text] = answer.get();
  if (ok) return text;
  auto message = base::json::parse(text);
  return base::fail(message && message->is_string() ? *message->as_string() : text);
}

// The JSON string of `text`, as error replies carry it.
inline std::string json_string(std::string_view text) {
  std::string out;
  base::json::append_string_literal(out, text);
  return out;
}

// The reply of a call that failed with `text`.
inline ReplyRecord error_reply(std::string_view text) { return {false, json_string(text)}; }

}  // namespace quelto::app::commands::testing
