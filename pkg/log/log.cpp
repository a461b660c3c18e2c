// Placeholder until the real logger lands: writes records unformatted.
#include "log/log.hpp"

#include <unistd.h>

#include <string>

namespace metricfeed::log {
namespace {
Logger* installed = nullptr;
}
void install(Logger* logger) noexcept { installed = logger; }
bool enabled(Level) noexcept { return true; }
void write(Level, std::string_view message, std::initializer_list<Attr>) noexcept {
    std::string line(message);
    line += '\n';
    (void)!::write(1, line.data(), line.size());
}
void report(std::string_view text) noexcept { write(Level::info, text, {}); }
}  // namespace metricfeed::log
