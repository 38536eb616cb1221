/*
 * Implements the polled request and response exchange. check_request_folder guards the folder,
 * read_exchange_file guards each file read, and RequestExchange::poll ties them together. Each
 * poll checks the folder, skips a request whose modification time was already handled, waits the
 * settle delay, and reads the request and any response. A new request goes to deps_.handle, and
 * the reply is written atomically. Between polls the object keeps the last handled time, the last
 * folder refusal, and accepted ids with their expiry. Nothing here takes a lock.
 */
#include "app/profiles/request_exchange.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "app/profiles/button_map_request.h"
#include "base/atomic_write.h"
#include "base/file_read.h"
#include "base/json/reader.h"
#include "base/log.h"
#include "base/log_sink.h"
#include "base/unique_fd.h"

namespace quelto::app::profiles {

namespace fs = std::filesystem;

namespace {

base::Expected<void, std::string> check_request_folder(const fs::path& folder) {
  struct stat st {};
  // lstat does not follow a link, so a link to a folder fails as not a folder. A missing folder
  // reports create_failed.
  if (::lstat(folder.c_str(), &st) != 0) return base::fail(std::string("create_failed"));
  if (!S_ISDIR(st.st_mode)) return base::fail(std::string("not_a_folder"));
  if (st.st_uid != ::geteuid()) return base::fail(std::string("other_owner"));
  // Group or other write permission refuses the folder, whatever the owner.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return base::fail(std::string("writable_by_others"));
  return {};
}

// Modification times are compared to the nanosecond.
bool same_time(const std::timespec& a, const std::timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool reply_ok(std::string_view reply) {
  auto parsed = base::json::parse(reply);
  const base::json::Value* ok = parsed ? parsed->get("ok") : nullptr;
  // Only a reply that parses and has "ok" equal to boolean true counts; a missing or non-boolean
  // "ok" does not.
  return ok != nullptr && ok->as_bool() == std::optional<bool>(true);
}

}  // namespace

base::Expected<void, std::string> prepare_request_folder(const fs::path& folder) {
  // Each missing folder on the way is made owner-only; existing ones are left as they are.
  fs::path at;
  // Components are created one prefix at a time. For "/a/b" the calls are mkdir("/"), mkdir("/a")
  // and mkdir("/a/b"), and the EEXIST on "/" is ignored.
  for (const fs::path& part : folder) {
    at /= part;
    // An existing non-folder passes here and is then refused by the check below.
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return base::fail(std::string("create_failed"));
  }
  return check_request_folder(folder);
}

base::Expected<std::string, std::string> read_exchange_file(const fs::path& path) {
  // O_NOFOLLOW makes a link fail with ELOOP, and O_NONBLOCK keeps a FIFO from blocking the open.
  // The checks that follow use fstat on this descriptor, so they apply to the very file that is
  // read.
  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return base::fail(std::string(errno == ELOOP ? "link" : "unreadable"));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::fail(std::string("unreadable"));
  if (!S_ISREG(st.st_mode)) return base::fail(std::string("not_regular_file"));
  if (st.st_uid != ::geteuid()) return base::fail(std::string("other_owner"));
  // Capped: an oversized file is refused unread, and one that grows meanwhile is caught too.
  auto read = base::read_whole_file(fd.get(), kRequestReadLimit);
  if (!read) return base::fail(std::string(read.error().code == base::kErrorFileTooLarge ? "too_large" : "unreadable"));
  return std::move(*read);
}

RequestExchange::RequestExchange(RequestExchangeDeps deps)
    : deps_(std::move(deps)), clock_(deps_.clock ? *deps_.clock : base::default_clock()) {}

void RequestExchange::log(std::string line) const { base::log_to(deps_.log, std::move(line)); }

void RequestExchange::start() {
  auto prepared = prepare_request_folder(deps_.folder);
  if (!prepared) {
    // Recording the reason here keeps folder_usable from logging the same refusal a second time.
    refused_ = prepared.error();
    log("shortcut_settings feature=button_mapping action=request_folder_refused reason=" + prepared.error());
  }
}

bool RequestExchange::folder_usable() {
  auto checked = check_request_folder(deps_.folder);
  if (checked) {
    // Clearing the reason on success makes a later refusal be logged again.
    refused_.reset();
    return true;
  }
  // A folder that is missing altogether simply has no requests yet.
  if (checked.error() != "create_failed" && refused_ != checked.error()) {
    log("shortcut_settings feature=button_mapping action=request_folder_refused reason=" + checked.error());
  }
  refused_ = checked.error();
  return false;
}

bool RequestExchange::replayed(const std::string& id) {
  const auto now = clock_.now();
  // Expired ids are pruned on each call, an entry ending at the instant it reaches its expiry.
  std::erase_if(accepted_, [&](const auto& entry) { return entry.second <= now; });
  return !id.empty() && accepted_.contains(id);
}

void RequestExchange::poll(const base::StopToken& stop) {
  if (!folder_usable()) return;
  const fs::path request_path = deps_.folder / kRequestFileName;
  struct stat st {};
  // With no request file, nothing changes and the next poll looks again.
  if (::lstat(request_path.c_str(), &st) != 0) return;
  const std::timespec written = st.st_mtim;
  // Only an unchanged modification time skips; a rewrite with new content or the same content is
  // examined again.
  if (last_time_ && same_time(*last_time_, written)) return;
  // A stop during the settle delay returns before last_time_ is set.
  if (!stop.sleep_for(clock_, kRequestSettleDelay)) return;

  auto request = read_exchange_file(request_path);
  if (!request) {
    // "unreadable" leaves last_time_ as it was so the file is retried; every other refusal marks
    // the time, so it is logged once.
    if (request.error() == "unreadable") return;  // tried again at the next poll
    log("shortcut_settings feature=button_mapping action=ignore_request reason=" + request.error());
    last_time_ = written;
    return;
  }
  const std::optional<std::string> request_id = read_request_id(*request);
  bool answered = false;
  if (auto response = read_exchange_file(deps_.folder / kResponseFileName)) {
    const std::optional<std::string> response_id = read_request_id(*response);
    // An unreadable response, or an id that is missing, empty or different, leaves the request
    // unanswered.
    answered = request_id && response_id && !request_id->empty() && *request_id == *response_id;
  }
  if (answered) {
    log("shortcut_settings feature=button_mapping action=skip_completed_request");
  } else if (request_id && replayed(*request_id)) {
    log("shortcut_settings feature=button_mapping action=skip_replayed_request");
  } else if (stop.stop_requested()) {
    return;  // the shutdown has begun: the request is left for the next run
  } else {
    const std::string reply = deps_.handle(*request);
    // Only a request that was carried out is remembered: a refused one changed nothing.
    if (request_id && !request_id->empty() && reply_ok(reply)) accepted_[*request_id] = clock_.now() + kAcceptedIdWindow;
    if (auto written = base::write_file_atomic(deps_.folder / kResponseFileName, reply, clock_); !written) {
      // The requester waits for an answer that will not come: say why.
      log("shortcut_settings feature=button_mapping action=write_response_failed detail=" + written.error().message);
    }
  }
  // The time is marked for handled, answered and replayed requests alike.
  last_time_ = written;
}

void RequestExchange::run(const base::StopToken& stop) {
  start();
  while (stop.sleep_for(clock_, kRequestPollPeriod)) poll(stop);
}

}  // namespace quelto::app::profiles
