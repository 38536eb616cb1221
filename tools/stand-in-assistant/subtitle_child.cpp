#include "tools/stand-in-assistant/subtitle_child.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "base/unique_fd.h"
#include "tools/stand-in-assistant/stand_in.h"

namespace quelto::tools::stand_in {

namespace {

constexpr std::uint32_t kWmClose = 0x0010;
constexpr std::uint32_t kWmQuit = 0x0012;

// One request line and its answer over the control socket.
class Control {
 public:
  bool connect(const std::string& path) {
    fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd_.valid() || path.size() >= sizeof(sockaddr_un::sun_path)) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }

  Json call(const Json& request) {
    const std::string line = request.dump() + "\n";
    if (::send(fd_.get(), line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return {};
    while (buffer_.find('\n') == std::string::npos) {
      char chunk[4096];
      const ssize_t got = ::recv(fd_.get(), chunk, sizeof chunk, 0);
      if (got <= 0) return {};
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
    const auto end = buffer_.find('\n');
    Json reply = Json::parse(buffer_.substr(0, end), nullptr, false);
    buffer_.erase(0, end + 1);
    return reply;
  }

 private:
  base::UniqueFd fd_;
  std::string buffer_;
};

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

int run_subtitle_child() {
  const std::filesystem::path record_dir = env_or_empty("QUELTO_STAND_IN_RECORD_DIR");
  std::filesystem::path scenario = env_or_empty("QUELTO_STAND_IN_SCENARIO");
  if (scenario.empty() && !record_dir.empty()) scenario = record_dir / "scenario.json";
  StandIn stand_in(record_dir, scenario);
  const auto pid = ::getpid();
  Control control;
  if (!control.connect(env_or_empty("QUELTO_SIM_CONTROL"))) return 2;
  std::error_code ec;
  const std::string image = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  const Json added = control.call(
      Json{{"op", "windows.add"}, {"exe", image}, {"title", "岚宝字幕"}, {"pid", pid}});
  if (!added.value("ok", false)) return 2;
  const auto handle = added.value("handle", std::uint64_t{0});
  stand_in.append_record("events.jsonl", Json{{"pid", pid}, {"event", "subtitle_window"}, {"handle", handle}});
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const Json got = control.call(Json{{"op", "windows.messages"}, {"handle", handle}});
    if (!got.value("ok", false)) continue;
    for (const Json& m : got.value("messages", Json::array())) {
      const auto message = m.value("message", std::uint32_t{0});
      stand_in.append_record("events.jsonl", Json{{"pid", pid}, {"event", "subtitle_message"}, {"message", message}});
      if ((message == kWmClose || message == kWmQuit) && !stand_in.scenario().value("subtitleIgnoresClose", false)) {
        std::_Exit(0);
      }
    }
  }
}

}  // namespace quelto::tools::stand_in
