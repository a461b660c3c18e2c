/*
 * Forwards records to one process-wide logger held in an atomic pointer; until one is installed,
 * level tests fail and writes do nothing.
 */
#include "log/log.hpp"

#include <atomic>

#include "log/logger.hpp"

namespace metricfeed::log {
namespace {
std::atomic<Logger*> installed{nullptr};
}  // namespace

// The release store pairs with the acquire loads below, so a thread that sees the pointer sees a
// constructed logger.
void install(Logger* logger) noexcept { installed.store(logger, std::memory_order_release); }

bool enabled(Level level) noexcept {
    const Logger* logger = installed.load(std::memory_order_acquire);
    return logger != nullptr && logger->enabled(level);
}

void write(Level level, std::string_view message, std::initializer_list<Attr> attrs) noexcept {
    if (Logger* logger = installed.load(std::memory_order_acquire))
        logger->write(level, message, attrs);
}

void report(std::string_view text) noexcept {
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    record(Level::info, text);
}

}  // namespace metricfeed::log
