#pragma once
// Where the application's text goes: diagnostic log lines, and standard error. Both are
// functions so tests can read what a step wrote; the defaults are the process's.

#include <functional>
#include <string>
#include <string_view>

namespace quelto::app {

// One diagnostic log line (the message; the log adds time, pid and build).
using LogSink = std::function<void(std::string)>;
// One line of standard error, without its line feed.
using TextSink = std::function<void(std::string_view)>;

// Writes `text` and a line feed to standard error. Best-effort: a windowed program
// usually has none, and then the text is dropped.
void write_stderr_line(std::string_view text);
// The same on standard output, flushed at once (a pipe would hold it back).
void write_stdout_line(std::string_view text);

}  // namespace quelto::app
