#pragma once
// Windows command-line text: quoting one argument so that CommandLineToArgvW (and the C
// runtime's parser) gives it back unchanged, the command line CreateProcessW gets, and
// splitting a parameter text the same way.

#include <string>
#include <string_view>
#include <vector>

namespace quelto::base {

// `arg` in double quotes: a double quote inside is written \" and every run of backslashes
// before a double quote (or before the closing quote) is doubled, so a path ending in a
// backslash cannot swallow the closing quote.
std::string quote_windows_argument(std::string_view arg);

// The command line CreateProcessW gets for `program` and `arguments`: the program always in
// double quotes, each argument quoted as above when it is empty or holds a space or tab and
// otherwise left bare, with a double quote inside still written \" (and the backslashes
// before it doubled), so that CommandLineToArgvW gives the arguments back unchanged.
std::string windows_command_line(std::string_view program, const std::vector<std::string>& arguments);

// The arguments of a parameter text (the part of a command line after the program), as
// CommandLineToArgvW reads them: white space separates unless quoted; 2n backslashes before
// a quote give n and the quote toggles quoting; 2n+1 give n and a literal quote; a doubled
// quote inside quotes is one literal quote.
std::vector<std::string> split_windows_parameters(std::string_view text);

}  // namespace quelto::base
