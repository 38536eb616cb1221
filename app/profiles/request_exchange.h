#pragma once
// The shared-folder exchange of button-map requests: one thread polls
// button-map-request.json every 1.5 seconds, answers each new request once and makes the
// reply visible in one step (base/atomic_write.h: staged in a temporary of its own that
// nothing planted in the folder can take, then renamed over button-map-response.json; a
// failed write is logged). A request already answered (the response file carries its id)
// or carried out within the last 30 seconds under the same id is not acted on again. The
// loop ends when asked to stop: no request is taken up after that.
//
// The folder is the user's own: created owner-only when missing, and not served while
// another user owns it or others may write to it. Request files that are links, not
// regular files, owned by another user or larger than 1 MiB are ignored with a log line.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/output.h"
#include "base/clock.h"
#include "base/result.h"
#include "base/thread.h"

namespace quelto::app::profiles {

inline constexpr std::string_view kRequestFileName = "button-map-request.json";
inline constexpr std::string_view kResponseFileName = "button-map-response.json";

inline constexpr auto kRequestPollPeriod = std::chrono::milliseconds(1500);
inline constexpr auto kRequestSettleDelay = std::chrono::milliseconds(150);
// How long the id of an accepted request is remembered.
inline constexpr auto kAcceptedIdWindow = std::chrono::seconds(30);
inline constexpr std::size_t kRequestReadLimit = 1024 * 1024;

// Creates `folder` (and its missing parents) owner-only, then checks it: a folder, not a
// link, owned by this user, writable by nobody else. The failure is the reason word of the
// log line: "create_failed", "not_a_folder", "other_owner" or "writable_by_others".
base::Expected<void, std::string> prepare_request_folder(const std::filesystem::path& folder);

// A file of the exchange read whole, as long as it is this user's own regular file (a link
// is not followed) of at most 1 MiB. The failure is the reason word: "link",
// "not_regular_file", "other_owner", "too_large", or "unreadable" when it could not be
// opened or read at all.
base::Expected<std::string, std::string> read_exchange_file(const std::filesystem::path& path);

struct RequestExchangeDeps {
  std::filesystem::path folder;  // the shared folder
  std::function<std::string(std::string_view request)> handle;
  base::Clock* clock = nullptr;  // null: the process-wide clock
  LogSink log;                   // null: the process-wide diagnostic log
};

class RequestExchange {
 public:
  explicit RequestExchange(RequestExchangeDeps deps);

  // Creates and checks the folder; a refusal is logged.
  void start();
  // One look at the request file after the poll period: the settle delay, the reads and, for
  // a new request, the reply. A stop during the settle delay leaves the request untouched.
  void poll(const base::StopToken& stop = {});
  // start(), then until `stop`: sleep the poll period, poll().
  void run(const base::StopToken& stop);

 private:
  void log(std::string line) const;
  bool folder_usable();
  bool replayed(const std::string& id);

  RequestExchangeDeps deps_;
  base::Clock& clock_;
  std::optional<std::timespec> last_time_;  // T; none until a request was handled or skipped (H)
  std::optional<std::string> refused_;      // the folder's last refusal, logged once
  std::map<std::string, base::Clock::Instant> accepted_;  // id -> remembered until
};

}  // namespace quelto::app::profiles
