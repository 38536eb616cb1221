/*
 * Maps each way an update check or installation can fail to a diagnostic line and a user-facing
 * reply. row holds, for each check stage, the line, whether the elapsed time is appended, and the
 * reply. Both check_failure_line and check_failure_reply read from that one row, so a stage's line
 * and its reply cannot drift apart. Failures of the facility's own check and of installation are
 * mapped by separate functions.
 */
#include "app/updater/failures.h"

namespace quelto::app::updater {
namespace {

// took_ms tells check_failure_line whether to append " took_ms=<n>" to line.
struct Row {
  std::string_view line;
  bool took_ms;
  std::string_view reply;
};

// These replies are shared, so several stages show the same text to the user.
constexpr std::string_view kConfigReply = "更新配置异常，请联系开发者";
constexpr std::string_view kPreviewReply = "预览版更新暂时不可用，请稍后重试";
constexpr std::string_view kNetworkReply = "网络连接失败，请稍后重试";
constexpr std::string_view kCheckUnavailableReply = "检查暂时不可用，请稍后重试";

Row row(CheckStage stage) {
  switch (stage) {
    case CheckStage::preference_load:
      return {"check.fail stage=preference_load error_domain=settings error_code=load_failed "
              "reason=update_preference_unavailable retryable=true",
              false, "读取更新设置失败，请稍后重试"};
    case CheckStage::endpoint_override_parse:
      return {"check.fail stage=endpoint_override_parse error_domain=url error_code=parse_failed "
              "reason=invalid_override retryable=false",
              false, kConfigReply};
    case CheckStage::runtime_endpoint_reject:
      return {"check.fail stage=runtime_endpoint_reject error_domain=updater error_code=endpoint_rejected "
              "reason=runtime_endpoint_invalid retryable=false",
              false, kConfigReply};
    case CheckStage::build:
      return {"check.fail stage=build error_domain=updater error_code=build_failed "
              "reason=updater_configuration_invalid retryable=true",
              false, "更新功能暂时不可用，请稍后重试"};
    case CheckStage::tls_provider:
      // The tls_provider line carries only the channel and stage, with no error domain, code or
      // retryable field.
      return {"check.fail channel=preview stage=tls_provider", false, kPreviewReply};
    case CheckStage::client_build:
      return {"check.fail channel=preview stage=client_build error_domain=http error_code=client_build_failed "
              "reason=tls_or_client_configuration retryable=true",
              false, kPreviewReply};
    case CheckStage::releases_request:
      // Only the releases request, read and parse rows and check_failed have took_ms set to true.
      return {"check.fail channel=preview stage=releases_request error_domain=http error_code=request_failed "
              "reason=network_or_status retryable=true",
              true, kNetworkReply};
    case CheckStage::releases_read:
      return {"check.fail channel=preview stage=releases_read error_domain=http error_code=body_read_failed "
              "reason=response_body_unavailable retryable=true",
              true, kPreviewReply};
    case CheckStage::releases_parse:
      return {"check.fail channel=preview stage=releases_parse error_domain=xml error_code=parse_failed "
              "reason=feed_invalid retryable=true",
              true, kPreviewReply};
    case CheckStage::manifest_url:
      return {"check.fail channel=preview stage=manifest_url error_domain=url error_code=parse_failed "
              "reason=manifest_url_invalid retryable=true",
              false, kPreviewReply};
    case CheckStage::check_failed:
      return {"check.fail error_domain=updater error_code=check_failed reason=manifest_or_network_failure "
              "retryable=true",
              true, kCheckUnavailableReply};
    case CheckStage::state_lock:
      // state_lock has an empty line, so check_failure_line returns "" and only the reply is used.
      return {"", false, "更新状态异常，请重启应用后重试"};
  }
  // Reached only for a value outside the enum; it returns no line and the generic check reply.
  return {"", false, kCheckUnavailableReply};
}

}  // namespace

std::string check_failure_line(CheckStage stage, std::int64_t took_ms) {
  const Row r = row(stage);
  std::string line(r.line);
  // For example, releases_request with 250 ends in "retryable=true took_ms=250", while build with
  // 250 gets no time at all.
  if (r.took_ms) line += " took_ms=" + std::to_string(took_ms);
  return line;
}

std::string_view check_failure_reply(CheckStage stage) { return row(stage).reply; }

std::string_view check_failed_reply(CheckErrorKind kind) {
  // Only transport gets the network reply; release_not_found and other both get the generic check
  // reply.
  return kind == CheckErrorKind::transport ? kNetworkReply : kCheckUnavailableReply;
}

std::string_view install_failure_message(InstallErrorKind kind) {
  switch (kind) {
    // Transport and status failures share the download reply, and other falls through to the
    // generic text after the switch.
    case InstallErrorKind::transport:
    case InstallErrorKind::status:
      return "下载更新失败，请检查网络后重试";
    case InstallErrorKind::signature:
      return "更新包校验失败，已停止安装";
    case InstallErrorKind::other:
      break;
  }
  return "下载或安装暂时失败，请稍后重试";
}

std::string install_failure_line(std::uint64_t downloaded, std::int64_t took_ms) {
  // Unlike the check lines, this line always includes both the downloaded count and the elapsed
  // time.
  return "install.fail downloaded=" + std::to_string(downloaded) +
         " error_domain=updater error_code=install_failed reason=download_or_install_failure retryable=true took_ms=" +
         std::to_string(took_ms);
}

}  // namespace quelto::app::updater
