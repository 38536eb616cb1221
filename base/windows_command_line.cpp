/*
 * Builds Windows command-line text and parses it back. One helper appends an argument, quoted or
 * bare, escaping each double quote and the backslashes before it. quote_windows_argument always
 * quotes, while windows_command_line quotes the program and only those arguments that are empty or
 * hold a space or tab. split_windows_parameters undoes that escaping in one pass, tracking the
 * quoted state and each backslash run.
 */
#include "base/windows_command_line.h"

namespace quelto::base {

namespace {

// Appends `arg`, in double quotes when `quote`; either way every run of backslashes before a
// double quote is doubled and the quote escaped, and, quoted, the run before the closing
// quote is doubled too.
void append_windows_argument(std::string& out, std::string_view arg, bool quote) {
  if (quote) out += '"';
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // A quote after n backslashes takes 2n+1: a\"b is written a\\\"b, which reads back as a run
      // of 3 (odd), giving one backslash and a literal quote.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  if (quote) {
    out.append(backslashes * 2, '\\');
    out += '"';
  } else {
    out.append(backslashes, '\\');
  }
}

}  // namespace

std::string quote_windows_argument(std::string_view arg) {
  std::string out;
  append_windows_argument(out, arg, true);
  return out;
}

std::string windows_command_line(std::string_view program, const std::vector<std::string>& arguments) {
  std::string out;
  append_windows_argument(out, program, true);
  for (const std::string& arg : arguments) {
    out += ' ';
    // An empty argument left bare would vanish, so it is written "".
    append_windows_argument(out, arg, arg.empty() || arg.find_first_of(" \t") != std::string::npos);
  }
  return out;
}

std::vector<std::string> split_windows_parameters(std::string_view text) {
  std::vector<std::string> args;
  std::size_t i = 0;
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (true) {
    while (i < text.size() && blank(text[i])) ++i;
    if (i >= text.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < text.size() && (quoted || !blank(text[i]))) {
      if (text[i] == '\\') {
        std::size_t run = 0;
        while (i < text.size() && text[i] == '\\') {
          ++run;
          ++i;
        }
        if (i < text.size() && text[i] == '"') {
          arg.append(run / 2, '\\');
          if (run % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(run, '\\');
        }
        continue;
      }
      if (text[i] == '"') {
        // Inside quotes, "" gives one literal quote and quoting stays on.
        if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
          arg += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg += text[i++];
    }
    // Pushed even when empty, so "" yields an empty argument.
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace quelto::base
