/*
 * Builds the text of the audio worker's WASAPI failures from a step name plus either a detail or a
 * Windows error. It also maps each PlatformError kind to the short error_code token that the
 * worker's log lines carry.
 */
#include "quelto-windows/audio/wasapi_error.h"

namespace quelto::windows {

using model::PlatformError;
using model::PlatformErrorKind;

std::string windows_error_text(const winport::WinError& error) { return "Windows returned an error: " + error.text(); }

// The step name comes first, so the display text reads as the step that failed followed by why it
// failed.
PlatformError wasapi_step_failure(std::string_view step, std::string_view detail) {
  std::string text(step);
  text += "失败：";
  text += detail;
  return PlatformError::wasapi_failed(std::move(text));
}

PlatformError wasapi_step_failure(std::string_view step, const winport::WinError& error) {
  return wasapi_step_failure(step, windows_error_text(error));
}

// Every kind without its own case logs as platform_failure, so giving a kind a distinct token
// needs a new case here.
std::string_view wasapi_log_error_code(const PlatformError& error) {
  switch (error.kind()) {
    case PlatformErrorKind::wasapi_worker_unavailable:
      return "worker_unavailable";
    case PlatformErrorKind::wasapi_timeout:
      return "operation_timed_out";
    case PlatformErrorKind::no_output_endpoint:
      return "endpoint_not_selected";
    case PlatformErrorKind::wasapi_busy:
      return "audio_busy";
    case PlatformErrorKind::wasapi_foreign_session:
      return "session_mismatch";
    case PlatformErrorKind::wasapi_interrupted:
      return "session_interrupted";
    case PlatformErrorKind::pcm_queue_full:
      return "queue_overflow";
    case PlatformErrorKind::wasapi_failed:
      return "wasapi_failure";
    default:
      return "platform_failure";
  }
}

}  // namespace quelto::windows
