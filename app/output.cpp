/*
 * Writes a line and its line feed to standard error or standard output, flushing at once.
 */
#include "app/output.h"

#include <cstdio>

namespace quelto::app {

namespace {

void write_line_to(std::FILE* to, std::string_view text) {
  // One buffer lets the text and its line feed go out in a single write.
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), to);
  std::fflush(to);
}

}  // namespace

void write_stderr_line(std::string_view text) { write_line_to(stderr, text); }

void write_stdout_line(std::string_view text) { write_line_to(stdout, text); }

}  // namespace quelto::app
