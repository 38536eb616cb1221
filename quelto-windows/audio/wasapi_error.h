#pragma once
// The audio worker's failures: results carrying a PlatformError, the WASAPI failure texts
// built from a named step, and the error codes the worker's log lines use.

#include <string>
#include <string_view>

#include "base/result.h"
#include "quelto-model/platform_error.h"
#include "winport/win_error.h"

namespace quelto::windows {

template <class T>
using AudioResult = base::Expected<T, model::PlatformError>;

// "Windows returned an error: " + the system's text and code, "... (0x88890004)", or
// the code alone when Windows has no text for it.
std::string windows_error_text(const winport::WinError& error);

// The WASAPI failure of `step`: step + "失败：" + `detail`.
model::PlatformError wasapi_step_failure(std::string_view step, std::string_view detail);
// The WASAPI failure of `step` for a failing Windows call.
model::PlatformError wasapi_step_failure(std::string_view step, const winport::WinError& error);

// The error_code= value of the worker's log lines: worker_unavailable, operation_timed_out,
// endpoint_not_selected, audio_busy, session_mismatch, session_interrupted,
// queue_overflow, wasapi_failure, or platform_failure for any other kind.
std::string_view wasapi_log_error_code(const model::PlatformError& error);

}  // namespace quelto::windows
