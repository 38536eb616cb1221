#pragma once
// One front-end call of an application command as the dispatcher receives it, and the
// one-shot object through which it is answered.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.h"

namespace quelto::shell {

// Where an answer goes: `ok` true with the result, false with the error; both as JSON text.
using ReplySink = std::function<void(bool ok, std::string json)>;

// Answers one call exactly once. Move-only; the first ok()/err() counts, later ones are
// ignored. A Reply destroyed (or overwritten) without an answer answers with an error,
// so a call is never left without a reply. Thread-safe: may be answered on any thread.
class Reply {
 public:
  Reply() = default;
  // `command` names the call in the error a dropped reply gives.
  Reply(std::string command, ReplySink sink);
  Reply(Reply&& other) noexcept = default;
  Reply& operator=(Reply&& other) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  // `json` must be one JSON text; a text that is not valid JSON is answered as an error
  // saying so.
  void ok(std::string json);
  void err(std::string json);
  // The error as a JSON string holding `message`.
  void err_message(std::string_view message);

  // Whether this object still has a call to answer.
  bool pending() const;

 private:
  struct State;
  void drop();

  std::shared_ptr<State> state_;
};

// The arguments of a call: the parsed JSON of an application/json body, or the raw bytes
// of an application/octet-stream body.
struct Payload {
  base::json::Value json;
  std::optional<std::string> raw;

  bool is_raw() const { return raw.has_value(); }
};

struct Invocation {
  std::string command;
  // The label bound to the calling window's token (never taken from the page).
  std::string window_label;
  Payload args;
  Reply reply;
};

// A command's bound on the call body the shell reads for it, lower than the shell's own, and
// the text a larger one is refused with (413, the body unread).
struct CallBodyLimit {
  std::size_t bytes = 0;
  std::string refusal;
};
// The bound for a command, if it has its own.
using CallBodyLimits = std::function<std::optional<CallBodyLimit>(std::string_view command)>;

// The application's command dispatcher. Called one call at a time, on the thread that
// received the call (mostly the server's I/O thread) or, for calls held until setup was
// complete, on the thread that completed it: it must hand its work elsewhere at once and
// answer through the Reply.
using Dispatcher = std::function<void(Invocation)>;

}  // namespace quelto::shell
