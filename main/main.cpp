// Entry point: reads the command line, installs the process logger on
// standard output and runs the relay server until it stops.
#include <unistd.h>

#include <csignal>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.hpp"
#include "log/logger.hpp"
#include "server/start_server.hpp"

namespace {

void writeStderr(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

int main(int argc, char** argv) {
    using metricfeed::cli::CommandLine;
    const std::string_view program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    std::vector<std::string_view> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

    const CommandLine line = metricfeed::cli::parseCommandLine(args);
    switch (line.outcome) {
        case CommandLine::Outcome::help:
            writeStderr(metricfeed::cli::usageBlock(program));
            return 0;
        case CommandLine::Outcome::error:
            writeStderr(line.error + "\n" + metricfeed::cli::usageBlock(program));
            return 2;
        case CommandLine::Outcome::run:
            break;
    }
    const auto level = metricfeed::log::levelFromName(line.logLevel);
    if (!level) {
        writeStderr("Invalid log level\n");
        return 2;
    }

    // A log line written to a pipe whose reader is gone ends the process, even
    // when the parent left SIGPIPE ignored. Sockets are unaffected: Asio sends
    // with MSG_NOSIGNAL.
    std::signal(SIGPIPE, SIG_DFL);

    // Never destroyed: threads of the server may still log while exit runs.
    auto* logger = new metricfeed::log::Logger(*level, STDOUT_FILENO);
    metricfeed::log::install(logger);

    metricfeed::server::StartServer("127.0.0.1:7777");
    return 0;
}
