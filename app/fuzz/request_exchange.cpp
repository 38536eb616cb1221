// Feeds arbitrary bytes to the button-map request exchange as the request file the
// assistant side drops into the shared folder. Each input is one new request for a fresh
// exchange: read as the exchange reads it (the file checks, the request's id, the answered
// and replay checks) and answered by the real request handler, for a connected RC001 whose
// profile document lives in a scratch folder (a "set" or "reset" is stored there). What must
// hold whatever the bytes: the request is answered exactly once, the answer is one JSON
// object whose "ok" is a boolean and whose "id" is the request's id (empty when it has none
// or is no JSON), and nothing but the request, the answer and the profile files is left.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/profiles/button_map_request.h"
#include "app/profiles/mapping_file.h"
#include "app/profiles/profile_document.h"
#include "app/profiles/request_exchange.h"
#include "app/profiles/scene_store.h"
#include "app/profiles/tests/profile_fake_platform.h"
#include "base/clock.h"
#include "base/json/reader.h"

namespace {

namespace fs = std::filesystem;
namespace profiles = quelto::app::profiles;
namespace model = quelto::model;
using quelto::base::json::Value;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A clock whose every wait ends at once at its deadline: the settle delay passes without
// a thread to move time on.
class SteppingClock final : public quelto::base::Clock {
 public:
  Instant now() const override { return now_; }
  WallTime wall_now() const override { return WallTime(std::chrono::seconds(1767225600)); }
  bool wait_until(std::unique_lock<std::mutex>&, std::condition_variable&, Instant deadline,
                  const std::function<bool()>& ready) override {
    if (!ready() && deadline != Instant::max() && deadline > now_) now_ = deadline;
    return ready();
  }

 private:
  Instant now_{};
};

// The scratch folders, made once: the shared folder and the configuration folder with the
// profile document every input starts from.
struct Scratch {
  Scratch() {
    // In memory where the machine has such a folder: every input writes and flushes files,
    // which a disk makes a hundred times slower.
    std::error_code ec;
    const fs::path base = fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0
                              ? fs::path("/dev/shm")
                              : fs::temp_directory_path();
    std::string pattern = (base / "quelto-fuzz-XXXXXX").string();
    check(::mkdtemp(pattern.data()) != nullptr);
    root = pattern;
    shared = root / "Mivora" / "shared";
    config = root / "config";
    fs::create_directories(config);
    check(profiles::prepare_request_folder(shared).has_value());
    // The document a first start creates, with the connected model active, kept to start
    // every input from.
    check(profiles::load_active_mappings(settings()).has_value());
    check(profiles::activate_model(config, "rc001").has_value());
    document = read_whole(config / profiles::kProfileDocumentName);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  quelto::app::settings::SettingsStore settings() const {
    return quelto::app::settings::SettingsStore{.path = config / "settings.json",
                                                .lock = std::make_shared<std::mutex>(),
                                                .standalone = false,
                                                .clock = &quelto::base::default_clock(),
                                                .log = nullptr};
  }

  fs::path root, shared, config;
  std::string document;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Scratch scratch;
  static auto platform = [] {
    auto p = std::make_shared<profiles::profile_fakes::ProfileFakePlatform>();
    p->set_connection(model::RemoteModel::rc001, model::ConnectionPhase::ready);
    return p;
  }();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // Every input starts from the same folders.
  for (const auto& e : fs::directory_iterator(scratch.shared)) fs::remove_all(e.path());
  std::ofstream(scratch.config / profiles::kProfileDocumentName, std::ios::binary | std::ios::trunc)
      << scratch.document;
  std::ofstream(scratch.shared / profiles::kRequestFileName, std::ios::binary) << bytes;

  profiles::ButtonMapRequestDeps deps;
  deps.platform = platform;
  deps.store = scratch.settings();
  deps.log = [](std::string) {};
  deps.save_remote_profile = [&](std::string_view model_id, std::uint64_t expected, model::Profile profile) {
    return profiles::commit_profile(scratch.config, model_id, expected, std::move(profile), true);
  };
  int handled = 0;
  SteppingClock clock;
  deps.clock = &clock;
  profiles::RequestExchangeDeps exchange;
  exchange.folder = scratch.shared;
  exchange.clock = &clock;
  exchange.log = [](std::string) {};
  exchange.handle = [&](std::string_view request) {
    ++handled;
    check(request == bytes);
    return profiles::handle_button_map_request(request, deps);
  };
  profiles::RequestExchange exchanger(std::move(exchange));
  exchanger.start();
  exchanger.poll();

  check(handled == 1);
  auto answer = quelto::base::json::parse(read_whole(scratch.shared / profiles::kResponseFileName));
  check(answer.has_value() && answer->is_object());
  const Value* ok = answer->get("ok");
  check(ok != nullptr && ok->as_bool().has_value());
  const Value* id = answer->get("id");
  check(id != nullptr && id->as_string() != nullptr);
  check(*id->as_string() == profiles::read_request_id(bytes).value_or(""));
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(scratch.shared)) ++files;
  check(files == 2);
  return 0;
}
