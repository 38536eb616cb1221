#pragma once
// Where a part of the program sends its log lines. Parts take a sink as an option so tests
// can read what they wrote; left empty, their lines go to the process-wide diagnostic log
// (base/log.h).

#include <functional>
#include <string>

namespace quelto::base {

class DiagnosticLog;

// One message per call, as diag_log_line takes it (the log adds time, pid and build).
using LogSink = std::function<void(std::string)>;

// `sink` when it is set, else a sink that writes to the process-wide log.
LogSink or_diagnostic_log(LogSink sink);
// Writes `message` to `sink`, or to the process-wide log when `sink` is empty.
void log_to(const LogSink& sink, std::string message);
// Writes `message` to `log`, or to the process-wide log when `log` is null.
void log_to(DiagnosticLog* log, std::string message);

}  // namespace quelto::base
