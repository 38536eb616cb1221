/*
 * Implements the application's half of the official binding handshake. startup makes a random
 * 16-byte owner nonce once per process and writes it, with the current account hint, into the
 * context file in the binding folder. set_context updates the hint and rewrites that file.
 * get_request and status read the assistant's request file through read_request, which accepts it
 * only if it names the live child process, this run's nonce and a plausible time. build_reply then
 * checks the request's state, time window and ticket form. The mutex m_ guards context_ and
 * broken_ and stays held while the files are read or written.
 */
#include "app/integrations/official_binding.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <utility>

#include "app/data_dirs.h"
#include "app/settings/feature_modules.h"
#include "base/atomic_write.h"
#include "base/base64.h"
#include "base/file_read.h"
#include "base/file_time.h"
#include "base/hex.h"
#include "base/json/record.h"
#include "base/json/writer.h"
#include "base/random_bytes.h"

namespace quelto::app::integrations {
namespace {

namespace fs = std::filesystem;
using model::OfficialBindingStatus;
using model::binding::Record;

// Allowed clock skew for times the assistant writes ahead of this process's clock.
constexpr std::uint64_t kFutureSlackSeconds = 60;
// A request may live at most 300 seconds from issue to expiry.
constexpr std::uint64_t kLongestRequestSeconds = 300;

base::Unexpected<std::string> fail_with(std::string_view code) { return base::fail(std::string(code)); }

// A directory that is itself no link, judged on the entry.
bool is_plain_directory(const fs::path& path) {
  struct stat st{};
  // lstat does not follow links, so a link that points to a directory is not accepted.
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The entry exists and is a directory or a link: nothing may be written in its place.
bool blocks_file(const fs::path& path) {
  struct stat st{};
  // An entry that is absent, or that cannot be queried, does not block the write.
  if (::lstat(path.c_str(), &st) != 0) return false;  // absent or unqueryable: fine
  return S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode);
}

bool same_path(const std::string& a, const std::string& b) {
  // The comparison is purely lexical, so "a/./b" equals "a/b", but links and differently spelled
  // folders are not resolved.
  return fs::path(a).lexically_normal() == fs::path(b).lexically_normal();
}

std::optional<std::string> context_json(const std::optional<std::string>& hint, std::uint32_t pid,
                                        const std::string& owner) {
  base::json::Writer w;
  // Keys are written in alphabetical order with schema 1; an absent hint becomes JSON null rather
  // than an omitted key.
  w.begin_object();
  w.key("account_hint");
  if (hint) {
    w.string(*hint);
  } else {
    w.null();
  }
  w.key("host_pid");
  w.unsigned_integer(pid);
  w.key("owner_nonce");
  w.string(owner);
  w.key("schema");
  w.unsigned_integer(1);
  w.end_object();
  auto text = std::move(w).finish();
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The safe_error codes shown with a state.
std::optional<std::string> passed_on(const std::optional<std::string>& safe_error) {
  if (!safe_error) return std::nullopt;
  // Any other safe_error value from the assistant is dropped, so only these four codes reach the
  // status.
  for (std::string_view code : {"cancelled", "request_expired", "activation_failed", "request_unavailable"}) {
    if (*safe_error == code) return safe_error;
  }
  return std::nullopt;
}

base::Expected<model::OfficialBindingTicket, std::string> build_reply(const Record& record,
                                                                      const std::optional<std::string>& hint,
                                                                      std::uint64_t now) {
  // The request needs a hint equal to the current one; an absent hint never matches, even against
  // an absent current hint. It must also be in the pending state and carry both timestamps.
  if (!record.account_hint || record.account_hint != hint || record.state != "pending_manual_binding" ||
      !record.issued_at || !record.expires_at) {
    return fail_with(kBindingNoRequest);
  }
  const std::uint64_t issued = *record.issued_at;
  const std::uint64_t expires = *record.expires_at;
  // Expiry is checked before the other checks, so an expired but otherwise malformed request is
  // still reported as expired; status maps this code to "expired".
  if (expires <= now) return fail_with(kBindingExpired);
  // Example with issued 1000 and now 1100: expiry 1300 passes, while expiry 1301 fails because the
  // span is over 300 seconds. Issued 1200 with now 1100 fails because 1200 is more than 1160.
  if (issued >= expires || expires - issued > kLongestRequestSeconds || issued > now + kFutureSlackSeconds ||
      !record.request_id || !is_lower_hex16(*record.request_id) || !record.ticket || !is_valid_ticket(*record.ticket)) {
    return fail_with(kBindingNoRequest);
  }
  return model::OfficialBindingTicket{.request_id = *record.request_id, .ticket = *record.ticket, .expires_at = expires};
}

}  // namespace

bool is_lower_hex16(std::string_view text) {
  if (text.size() != 16) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool is_valid_ticket(std::string_view ticket) {
  if (ticket.size() > 1000) return false;
  const std::size_t first = ticket.find('.');
  if (first == std::string_view::npos) return false;
  const std::size_t second = ticket.find('.', first + 1);
  // The ticket must contain exactly two dots, and therefore exactly three parts.
  if (second == std::string_view::npos || ticket.find('.', second + 1) != std::string_view::npos) return false;
  // The tag must be RQT4 and the middle part must equal kTicketIdentifier exactly.
  if (ticket.substr(0, first) != "RQT4" || ticket.substr(first + 1, second - first - 1) != kTicketIdentifier) {
    return false;
  }
  // base64url: the standard decoder's canonical rules after mapping the two letters that
  // differ; a standard-alphabet "+" or "/" is no URL-safe text.
  std::string text(ticket.substr(second + 1));
  for (char& c : text) {
    if (c == '+' || c == '/') return false;
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  const auto bytes = base::decode_base64_strict(text);
  // Only a strict decode that yields exactly 256 bytes passes.
  return bytes && bytes->size() == 256;
}

OfficialBinding::OfficialBinding(BindingDeps deps) : deps_(std::move(deps)) {}

std::uint64_t OfficialBinding::now_unix() const {
  const base::Clock& clock = deps_.clock != nullptr ? *deps_.clock : base::default_clock();
  const auto since = clock.wall_now().time_since_epoch();
  // A clock reading before the Unix epoch gives 0 rather than wrapping the unsigned result.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

base::Expected<fs::path, std::string> OfficialBinding::binding_folder() const {
  const auto config = deps_.config_dir ? deps_.config_dir() : std::nullopt;
  // With no configuration folder recorded yet, or an empty one, the binding is unavailable.
  if (!config || config->empty()) return fail_with(kBindingUnavailable);
  std::error_code ec;
  fs::create_directories(*config, ec);
  if (ec) return fail_with(kBindingUnavailable);
  // canonical resolves links in the configured path, so the plain-directory check below applies to
  // the real folder.
  const fs::path canonical = fs::canonical(*config, ec);
  if (ec || !is_plain_directory(canonical)) return fail_with(kBindingUnavailable);
  const fs::path folder = canonical / "radezer";
  struct stat st{};
  // mkdir runs only when lstat finds no entry, and mode 0700 limits the new folder to its owner.
  // An existing entry of any kind skips mkdir and is judged by the next check.
  if (::lstat(folder.c_str(), &st) != 0 && ::mkdir(folder.c_str(), 0700) != 0) return fail_with(kBindingUnavailable);
  // A link or a file with this name is refused.
  if (!is_plain_directory(folder)) return fail_with(kBindingUnavailable);
  return folder;
}

BindingResult OfficialBinding::write_context(const Context& context) const {
  auto folder = binding_folder();
  if (!folder) return base::fail(folder.error());
  const fs::path file = *folder / kContextFileName;
  // The write is refused when the context file's name, or the same name with .pending in place of
  // .json, is a directory or a link.
  if (blocks_file(file) || blocks_file(fs::path(file).replace_extension(".pending"))) {
    return fail_with(kBindingUnavailable);
  }
  const auto json = context_json(context.account_hint, deps_.host_pid, context.owner_nonce);
  // The write error's own text is not shown: the code is the answer.
  if (!json || !base::write_file_atomic(file, *json)) return fail_with(kBindingUnavailable);
  return {};
}

BindingResult OfficialBinding::startup() {
  {
    std::lock_guard g(m_);
    // Once a context exists, later calls return success without writing again.
    if (context_) return {};
  }
  std::array<std::uint8_t, 16> random{};
  // When deps_.random is set, it fills the 16 bytes in place of base::fill_random_bytes.
  auto filled = deps_.random ? deps_.random(random) : base::fill_random_bytes(random);
  if (!filled) return fail_with(kBindingUnavailable);
  Context context{.owner_nonce = base::format_hex_bytes(random), .account_hint = std::nullopt};
  // The file is written outside the lock, so two first calls can both write before either stores
  // its context.
  if (auto written = write_context(context); !written) return written;
  std::lock_guard g(m_);
  // Another first call filled the cell meanwhile: its token is the run's, and the file just
  // written is replaced by the next context write.
  if (context_) return fail_with(kBindingUnavailable);
  context_ = std::move(context);
  return {};
}

BindingResult OfficialBinding::set_context(std::string_view window, const model::binding::ContextPatch& patch) {
  // Only the main window may set the hint. A present hint must be 16 lower-case hex characters; an
  // absent one clears the stored hint.
  if (window != "main" || (patch.account_hint && !is_lower_hex16(*patch.account_hint))) {
    return fail_with(kBindingContextInvalid);
  }
  // startup runs first so a context exists; once one exists it returns success at once.
  if (auto started = startup(); !started) return started;
  std::lock_guard g(m_);
  // Once broken_ is set, this call is refused for the rest of the process.
  if (!context_ || broken_) return fail_with(kBindingUnavailable);
  // The stored hint changes even when the file write below fails.
  context_->account_hint = patch.account_hint;
  try {
    return write_context(*context_);
  } catch (...) {
    // An exception while writing marks the cell broken, which refuses later calls rather than
    // risking a half-updated state.
    broken_ = true;
    return fail_with(kBindingUnavailable);
  }
}

std::optional<Record> OfficialBinding::read_request(const std::string& owner) const {
  // Nothing is read while the application is exiting or the assistant is updating.
  if (deps_.exit_requested() || deps_.updating()) return std::nullopt;
  auto first = deps_.identity();
  // A failed identity query, no child, or a child without a start time all mean no request.
  if (!first || !*first || !(*first)->start_time) return std::nullopt;
  const assistant::AssistantProcessIdentity child = **first;
  auto folder = binding_folder();
  if (!folder) return std::nullopt;
  const fs::path file = *folder / kRequestFileName;
  const std::uint64_t now = now_unix();

  // Never through a link, never waiting on a FIFO, and never more than a request holds.
  auto read = base::read_regular_file_at(AT_FDCWD, file.string(), kMaxRequestBytes);
  if (!read) return std::nullopt;
  const std::string bytes = std::move(read->bytes);
  // Only the bytes are kept; the descriptor is released before parsing.
  read->fd.reset();

  auto record = base::json::decode_text<Record>(bytes);
  if (!record) return std::nullopt;
  const std::uint64_t created = *child.start_time;
  // Subtracting kFileTimeUnixEpoch and dividing by 10,000,000 converts the start time from 100 ns
  // ticks to Unix seconds, so updated_at can be compared with it; a start time below that offset
  // becomes 0.
  const std::uint64_t created_unix = created >= base::kFileTimeUnixEpoch ? (created - base::kFileTimeUnixEpoch) / 10000000 : 0;
  // The record must be schema 1 from provider official and must name this child's pid and raw
  // creation time and this run's nonce. Its updated_at must fall between the child's start and 60
  // seconds past now.
  if (record->schema != 1 || record->provider != "official" || record->pid != child.pid || record->created != created ||
      record->owner_nonce != owner || record->updated_at < created_unix || record->updated_at > now + kFutureSlackSeconds) {
    return std::nullopt;
  }
  // The child may have been replaced while the file was read.
  auto again = deps_.identity();
  // The identity is queried again; the pid, the start time and the lexically normalised image path
  // must all still match the first answer.
  if (!again || !*again || (*again)->pid != child.pid || (*again)->start_time != child.start_time ||
      !same_path((*again)->image_path, child.image_path)) {
    return std::nullopt;
  }
  return std::move(*record);
}

base::Expected<model::OfficialBindingTicket, std::string> OfficialBinding::get_request(std::string_view window) {
  // Requests are served only to the main window while the module and the power are both on;
  // otherwise the answer is the same as when no request exists.
  if (window != "main" || !deps_.module_on() || !deps_.power_on()) return fail_with(kBindingNoRequest);
  std::lock_guard g(m_);
  if (!context_) return fail_with(kBindingSignInRequired);
  if (broken_) return fail_with(kBindingUnavailable);
  // A context without an account hint asks for sign-in, just as a missing context does.
  if (!context_->account_hint) return fail_with(kBindingSignInRequired);
  try {
    auto record = read_request(context_->owner_nonce);
    if (!record) return fail_with(kBindingNoRequest);
    // now_unix is read after the file is read, so the expiry check uses the latest time.
    return build_reply(*record, context_->account_hint, now_unix());
  } catch (...) {
    broken_ = true;
    return fail_with(kBindingUnavailable);
  }
}

OfficialBindingStatus OfficialBinding::status(bool connected) {
  OfficialBindingStatus status{.provider = "official", .state = {}, .request_id = {}, .updated_at = {},
                               .expires_at = {}, .safe_error = {}};
  // A connected caller gets "connected" without taking the lock or reading any file.
  if (connected) {
    status.state = "connected";
    return status;
  }
  std::lock_guard g(m_);
  // A missing context, a broken cell or a missing hint all show as sign_in_required, so status
  // itself never fails.
  if (!context_ || broken_ || !context_->account_hint) {
    status.state = "sign_in_required";
    return status;
  }
  std::optional<Record> record;
  try {
    record = read_request(context_->owner_nonce);
  } catch (...) {
    broken_ = true;
    status.state = "sign_in_required";
    return status;
  }
  // A missing or rejected request, or one made for another account hint, shows as idle.
  if (!record || record->account_hint != context_->account_hint) {
    status.state = "idle";
    return status;
  }
  status.updated_at = record->updated_at;
  status.safe_error = passed_on(record->safe_error);
  const std::string& state = record->state;
  if (state == "idle" || state == "expired" || state == "sign_in_required") {
    status.state = state;
  } else if (state == "connected" || state == "waiting_connection") {
    status.state = "waiting_connection";
  } else if (state == "pending_manual_binding") {
    // A pending request is checked again by build_reply. An expired one shows as expired, and any
    // other rejection shows as failed.
    auto reply = build_reply(*record, context_->account_hint, now_unix());
    if (reply) {
      status.state = "pending_manual_binding";
      status.request_id = reply->request_id;
      status.expires_at = reply->expires_at;
    } else {
      status.state = reply.error() == kBindingExpired ? "expired" : "failed";
    }
  } else {
    status.state = "failed";
  }
  return status;
}

std::string OfficialBinding::owner_token() {
  std::lock_guard g(m_);
  // A broken cell hands out an empty token, just as before startup.
  if (!context_ || broken_) return {};
  return context_->owner_nonce;
}

BindingDeps default_binding_deps() {
  BindingDeps deps;
  deps.config_dir = [] { return app_config_dir(); };
  deps.identity = [] { return assistant::assistant_runtime().query_assistant_process_identity(); };
  deps.exit_requested = [] { return assistant::assistant_runtime().exiting(); };
  deps.updating = [] { return assistant::assistant_updating(); };
  deps.module_on = [] {
    return settings::feature_module_state().with_stored([](const model::Modules& m) { return m.radezer; });
  };
  deps.power_on = [] { return assistant::assistant_power_enabled(); };
  // The application's own pid is written into the context file as host_pid.
  deps.host_pid = static_cast<std::uint32_t>(::getpid());
  return deps;
}

OfficialBinding& official_binding() {
  // The binding is allocated once and never deleted, so it stays usable during static destruction.
  static auto* binding = new OfficialBinding(default_binding_deps());
  return *binding;
}

model::OfficialBindingStatus official_binding_status(bool connected) { return official_binding().status(connected); }

std::string binding_owner_token() { return official_binding().owner_token(); }

}  // namespace quelto::app::integrations
