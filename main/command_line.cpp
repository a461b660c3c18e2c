/*
 * Scans the arguments from left to right and turns them into a log level to run with, a request
 * for help or an error line. Help and errors end the scan at once, so whichever comes first
 * decides the outcome. The level's text is passed on unchecked.
 */
#include "command_line.hpp"

namespace metricfeed::cli {
namespace {

constexpr std::string_view kLogLevel = "log-level";

CommandLine failure(std::string error) {
    CommandLine result;
    result.outcome = CommandLine::Outcome::error;
    result.error = std::move(error);
    return result;
}

}  // namespace

CommandLine parseCommandLine(std::span<const std::string_view> args) {
    CommandLine result;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        // A lone "-" is too short to be a flag and ends parsing too.
        if (arg.size() < 2 || arg[0] != '-') break;  // first non-option ends parsing
        if (arg == "--") break;                      // consumed; the rest is ignored
        const std::size_t hyphens = arg[1] == '-' ? 2 : 1;
        std::string_view name = arg.substr(hyphens);
        // Rejects forms such as "---x" and "-=x".
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            return failure("bad flag syntax: " + std::string(arg));
        }
        std::string_view value;
        bool hasValue = false;
        // Only the first '=' splits, so "-log-level=a=b" yields "a=b", and "-log-level=" yields an
        // empty value without taking the next argument.
        if (const auto eq = name.find('='); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            hasValue = true;
        }
        if (name != kLogLevel) {
            if (name == "help" || name == "h") {
                result.outcome = CommandLine::Outcome::help;
                return result;
            }
            return failure("flag provided but not defined: -" + std::string(name));
        }
        if (!hasValue) {
            if (i + 1 == args.size())
                return failure("flag needs an argument: -" + std::string(name));
            // The next argument is taken as it stands, even with a leading hyphen, and is skipped
            // by the loop.
            value = args[++i];
        }
        result.logLevel = std::string(value);
    }
    return result;
}

std::string usageBlock(std::string_view program) {
    std::string text = "Usage of ";
    text += program;
    text +=
        ":\n"
        "  -log-level string\n"
        "    \tLog level. One of: debug, info, warn, error (default \"info\")\n";
    return text;
}

}  // namespace metricfeed::cli
