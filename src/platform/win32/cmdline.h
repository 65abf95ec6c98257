#pragma once
// One argument of a Windows command line, written so that the C runtime's
// parser (CommandLineToArgvW's rules) gives it back unchanged.
#include <string>
#include <string_view>
#include <vector>

namespace platform::win32 {

// Quotes around an argument with a blank or a quote (or an empty one),
// backslashes doubled before a quote; anything else as it stands.
std::string QuoteArgument(std::string_view arg);

// The whole command line of argv (argv[0] first), each argument quoted so.
std::string CommandLine(const std::vector<std::string>& argv);

}  // namespace platform::win32
