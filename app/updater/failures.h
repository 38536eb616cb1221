#pragma once
// Every way the update check and the installation can end without an answer: the
// diagnostic line (without the "updater." prefix log_updater_event adds) and the text the
// front end shows. The facility's own wording never reaches either.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quelto::app::updater {

// Where a check stopped.
enum class CheckStage {
  preference_load,
  endpoint_override_parse,
  runtime_endpoint_reject,
  build,
  tls_provider,
  client_build,
  releases_request,
  releases_read,
  releases_parse,
  manifest_url,
  check_failed,
  state_lock,  // no line
};

// The line of a stage; `took_ms` goes in only on the rows that carry it. Empty for state_lock.
std::string check_failure_line(CheckStage stage, std::int64_t took_ms = 0);
// The reply of a stage (for check_failed: the one of an other updater failure).
std::string_view check_failure_reply(CheckStage stage);

// The kinds of failure of the facility's own check.
enum class CheckErrorKind { transport, release_not_found, other };
std::string_view check_failed_reply(CheckErrorKind kind);

inline constexpr std::string_view kPresentedAsUpToDateLine = "check.presented_as_up_to_date reason=release_not_found";

// The kinds of failure of download, verification and installation.
enum class InstallErrorKind {
  transport,  // client build, send, time limit, body read
  status,     // a status outside 200 to 299
  signature,  // key or signature not minisign data, or the package does not match
  other,      // not base64, file and I/O, not an installer, cannot be started, too large
};
std::string_view install_failure_message(InstallErrorKind kind);

inline constexpr std::string_view kInstallStateLockLine =
    "install.fail stage=state_lock error_domain=state error_code=lock_failed reason=pending_update_unavailable "
    "retryable=true";
inline constexpr std::string_view kInstallStateLockReply = "更新状态异常，请重启应用后重试";
inline constexpr std::string_view kNoPendingUpdateLine = "install.fail stage=no_pending_update";
inline constexpr std::string_view kNoPendingUpdateReply = "请先检查更新，再下载安装";
std::string install_failure_line(std::uint64_t downloaded, std::int64_t took_ms);

}  // namespace quelto::app::updater
