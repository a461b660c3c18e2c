#pragma once
// The relay's command line: one option, -log-level, in the usual single- or
// double-hyphen flag syntax.
#include <span>
#include <string>
#include <string_view>

namespace metricfeed::cli {

/// What the arguments ask for.
struct CommandLine {
    enum class Outcome { run, help, error };
    Outcome outcome = Outcome::run;
    std::string logLevel = "info";  ///< the option's last value (unchecked)
    std::string error;              ///< the error line, without line feed, for Outcome::error
};

/// Parses the arguments after the program's name.
CommandLine parseCommandLine(std::span<const std::string_view> args);

/// The usage block, three lines, for the program name as invoked.
std::string usageBlock(std::string_view program);

}  // namespace metricfeed::cli
