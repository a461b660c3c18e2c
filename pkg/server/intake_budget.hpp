#pragma once
// The memory that intake requests in flight may hold together. A batch being
// decoded holds decoded state in proportion to the body bytes fed so far.
// Each request may feed a small allowance freely (collectd posts a few
// kilobytes); beyond it, bytes are drawn from one budget shared by all
// requests and given back when the request ends. A request that finds the
// budget spent is refused at once, so the total stays bounded however many
// large bodies arrive together.
#include <atomic>
#include <cstdint>

namespace metricfeed::server {

/// What all intake requests in flight may hold together (each relay has its
/// budget), counted as the larger of the body bytes fed and the decoded
/// state, beyond each request's first free bytes (kFreeBody in
/// handle_metrics.cpp). With that per-connection allowance this bounds the
/// decoded state of every body in flight: at most kIntakeBudget plus
/// kFreeBody per open connection (each plus one growth step of its storage).
/// A body that would go beyond it is refused with 503 and may be posted
/// again. It is as large as one body's decoded state may be
/// (kDecodedLimit), so that a body alone is never refused for the budget.
inline constexpr std::uint64_t kIntakeBudget = (64u << 20) + (1u << 20);

class IntakeBudget {
  public:
    explicit IntakeBudget(std::uint64_t total) : left_(total) {}
    IntakeBudget(const IntakeBudget&) = delete;
    IntakeBudget& operator=(const IntakeBudget&) = delete;

    /// Takes n bytes; false (and nothing taken) when fewer are left.
    bool take(std::uint64_t n) {
        std::uint64_t left = left_.load(std::memory_order_relaxed);
        do {
            if (left < n) return false;
        } while (!left_.compare_exchange_weak(left, left - n, std::memory_order_relaxed));
        return true;
    }
    void give(std::uint64_t n) { left_.fetch_add(n, std::memory_order_relaxed); }
    std::uint64_t left() const { return left_.load(std::memory_order_relaxed); }

  private:
    std::atomic<std::uint64_t> left_;
};

/// One request's share of a budget: grows with the bytes the request has
/// fed, and goes back to the budget when the request ends.
class IntakeShare {
  public:
    /// free bytes of each request need no share; the share is taken in
    /// steps of `step` bytes, so that the budget is touched rarely.
    IntakeShare(IntakeBudget& budget, std::uint64_t free, std::uint64_t step)
        : budget_(budget), free_(free), step_(step) {}
    IntakeShare(const IntakeShare&) = delete;
    IntakeShare& operator=(const IntakeShare&) = delete;
    ~IntakeShare() { release(); }

    /// Makes the share cover `fed` bytes in all; false when the budget is spent.
    bool cover(std::uint64_t fed) {
        while (fed > free_ + held_) {
            if (!budget_.take(step_)) return false;
            held_ += step_;
        }
        return true;
    }
    /// Gives the share back now.
    void release() {
        budget_.give(held_);
        held_ = 0;
    }
    std::uint64_t held() const { return held_; }

  private:
    IntakeBudget& budget_;
    std::uint64_t free_;
    std::uint64_t step_;
    std::uint64_t held_ = 0;
};

}  // namespace metricfeed::server
