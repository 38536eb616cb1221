#pragma once
// The name-to-handler table of the application's commands. Each feature area registers its
// command bodies here; the command dispatcher looks them up by exact name, decodes nothing
// itself beyond handing over the argument object, and sends exactly one reply per call.

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/json/value.h"
#include "base/result.h"

namespace quelto::app::commands {

// How the dispatcher runs a body: on the command executor (sync, serialised) or as a task
// whose blocking steps go to the blocking pool (async).
enum class CommandKind { sync, async };

// A command body: takes the call's argument object and answers the result as compact JSON
// text, or the failure as a plain text (a Chinese message, or an argument error of
// `base::json::decode_arg`), which the dispatcher sends as a JSON string.
using CommandBody = std::function<base::Expected<std::string, std::string>(const base::json::Value& args)>;

struct CommandEntry {
  CommandKind kind = CommandKind::sync;
  CommandBody body;
};

class CommandRegistry {
 public:
  // Registers `name`; a second registration of the same name replaces the first.
  void add(std::string name, CommandKind kind, CommandBody body) {
    entries_[std::move(name)] = CommandEntry{kind, std::move(body)};
  }
  const CommandEntry* find(std::string_view name) const {
    auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : &it->second;
  }
  std::size_t size() const { return entries_.size(); }

 private:
  std::map<std::string, CommandEntry, std::less<>> entries_;
};

}  // namespace quelto::app::commands
