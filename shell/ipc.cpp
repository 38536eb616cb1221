/*
 * Implements Reply, the one-shot answer to a command call. A shared State holds the command name
 * and the sink under a mutex, and every way out (ok, err, destruction, overwrite) takes the sink
 * through State::take, so only the first one reaches it. Text that is not JSON, or a Reply dropped
 * unanswered, becomes an error string that names the command.
 */
#include "shell/ipc.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <utility>

#include "base/json/writer.h"

namespace quelto::shell {

struct Reply::State {
  std::mutex m;
  std::string command;
  ReplySink sink;  // empty once answered

  // Takes the sink out exactly once.
  ReplySink take() {
    std::lock_guard lock(m);
    // Swapping in nullptr under the lock is what makes a second ok()/err() or a racing drop find
    // an empty sink and return.
    return std::exchange(sink, nullptr);
  }
};

namespace {

std::string string_json(std::string_view message) {
  std::string out;
  base::json::append_string_literal(out, message);
  return out;
}

}  // namespace

Reply::Reply(std::string command, ReplySink sink) : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->sink = std::move(sink);
}

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    // The reply being replaced is answered first with the dropped-call error, so assigning over a
    // pending Reply never loses its call.
    drop();
    state_ = std::move(other.state_);
  }
  return *this;
}

Reply::~Reply() { drop(); }

void Reply::drop() {
  if (!state_) return;
  if (auto sink = state_->take()) {
    sink(false, string_json("command " + state_->command + " ended without a reply"));
  }
  state_.reset();
}

void Reply::ok(std::string json) {
  if (!state_) return;
  auto sink = state_->take();
  if (!sink) return;
  if (!nlohmann::json::accept(json)) {
    sink(false, string_json("command " + state_->command + " answered with text that is not JSON"));
    return;
  }
  sink(true, std::move(json));
}

void Reply::err(std::string json) {
  if (!state_) return;
  auto sink = state_->take();
  if (!sink) return;
  if (!nlohmann::json::accept(json)) {
    sink(false, string_json("command " + state_->command + " answered with text that is not JSON"));
    return;
  }
  sink(false, std::move(json));
}

void Reply::err_message(std::string_view message) { err(string_json(message)); }

bool Reply::pending() const {
  if (!state_) return false;
  std::lock_guard lock(state_->m);
  return static_cast<bool>(state_->sink);
}

}  // namespace quelto::shell
