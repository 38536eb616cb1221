// The official binding request the assistant writes: with the scenario's "bindingRequest"
// the stand-in writes official-binding-request.json into MIVORA_CONFIG_DIR/radezer once,
// after its start, naming itself (pid and creation time), the owner token it inherited and
// the account hint of the application's context file (stand_in.h has the members).

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "base/base64.h"
#include "base/file_read.h"
#include "base/hex.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "tools/stand-in-assistant/stand_in.h"
#include "winport/linux/proc_stat.h"

namespace quelto::tools::stand_in {
namespace {

namespace fs = std::filesystem;

// The identifier both sides build into a ticket.
constexpr const char* kTicketIdentifier = "6d69766f72613432";

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// "RQT4.<identifier>.<base64url of 256 bytes>".
std::string default_ticket() {
  std::string bytes(256, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 1);
  std::string text = base::encode_base64(bytes);
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return std::string("RQT4.") + kTicketIdentifier + "." + text;
}

// The hint of the application's context file; null when it has none or cannot be read.
Json context_hint(const fs::path& folder) {
  base::UniqueFd fd(::open((folder / "official-binding-context.json").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return nullptr;
  const auto text = base::read_whole_file(fd.get(), 4096);
  if (!text) return nullptr;
  const Json context = Json::parse(*text, nullptr, false);
  if (!context.is_object() || !context.contains("account_hint")) return nullptr;
  return context["account_hint"];
}

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The record: every member from the live process unless the scenario gives it ("fields";
// a member given as null stays null, one named in "omit" is left out). "text" replaces the
// whole file.
std::string request_text(const Json& script, const fs::path& folder) {
  if (script.contains("text") && script["text"].is_string()) return script["text"].get<std::string>();
  const std::uint64_t now = unix_now();
  Json record = {{"schema", 1},
                 {"provider", "official"},
                 {"pid", ::getpid()},
                 {"created", winport::linux_proc::creation_file_time(static_cast<std::uint32_t>(::getpid())).value_or(0)},
                 {"owner_nonce", env_text("MIVORA_OFFICIAL_BINDING_OWNER")},
                 {"account_hint", context_hint(folder)},
                 {"state", "pending_manual_binding"},
                 {"updated_at", now},
                 {"issued_at", now},
                 {"expires_at", now + 300},
                 {"request_id", base::format_hex(static_cast<std::uint64_t>(::getpid()), 16)},
                 {"ticket", default_ticket()},
                 {"safe_error", nullptr}};
  if (script.contains("fields") && script["fields"].is_object()) {
    for (const auto& [key, value] : script["fields"].items()) record[key] = value;
  }
  if (script.contains("omit") && script["omit"].is_array()) {
    for (const Json& key : script["omit"]) {
      if (key.is_string()) record.erase(key.get<std::string>());
    }
  }
  return record.dump();
}

// Written to a temporary name and renamed over the file, as the assistant does, so the
// application never reads half a record.
void write_request(StandIn& stand_in, const Json& script) {
  const std::string config_dir = env_text("MIVORA_CONFIG_DIR");
  if (config_dir.empty()) {
    stand_in.append_record("events.jsonl", Json{{"pid", ::getpid()}, {"event", "binding_request_skipped"}});
    return;
  }
  const fs::path folder = fs::path(config_dir) / "radezer";
  std::error_code ec;
  fs::create_directories(folder, ec);
  const std::string text = request_text(script, folder);
  const fs::path temporary = folder / ("official-binding-request." + std::to_string(::getpid()) + ".tmp");
  {
    base::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid() || ::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      stand_in.append_record("events.jsonl", Json{{"pid", ::getpid()}, {"event", "binding_request_failed"}});
      return;
    }
  }
  fs::rename(temporary, folder / "official-binding-request.json", ec);
  stand_in.append_record("events.jsonl",
                         Json{{"pid", ::getpid()}, {"event", ec ? "binding_request_failed" : "binding_request_written"}});
}

const EndpointRegistration kBindingRequest([](httplib::Server&, StandIn& stand_in) {
  const Json scenario = stand_in.scenario();
  if (!scenario.contains("bindingRequest") || !scenario["bindingRequest"].is_object()) return;
  const Json script = scenario["bindingRequest"];
  const auto started = base::spawn_detached([&stand_in, script] {
    const auto after = script.value("afterMs", std::int64_t{0});
    if (after > 0) std::this_thread::sleep_for(std::chrono::milliseconds(after));
    write_request(stand_in, script);
  });
  if (!started) std::abort();
});

}  // namespace
}  // namespace quelto::tools::stand_in
