/*
 * Sends a message to the sink or log the caller gave, and falls back to the process-wide
 * diagnostic log when the sink is empty or the log pointer is null.
 */
#include "base/log_sink.h"

#include <utility>

#include "base/log.h"

namespace quelto::base {

LogSink or_diagnostic_log(LogSink sink) {
  if (sink) return sink;
  return [](std::string message) { diag_log_line(std::move(message)); };
}

void log_to(const LogSink& sink, std::string message) {
  if (sink) {
    sink(std::move(message));
  } else {
    diag_log_line(std::move(message));
  }
}

void log_to(DiagnosticLog* log, std::string message) {
  if (log != nullptr) {
    log->line(std::move(message));
  } else {
    diag_log_line(std::move(message));
  }
}

}  // namespace quelto::base
