#pragma once
// An ordered list of shared objects, compared by identity, in which removing
// an entry costs the same whatever its place: thousands of subscribers
// leaving at once must not cost a pass over the list each.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <unordered_map>
#include <vector>

namespace metricfeed::server {

/// Not synchronised: its owner guards it.
template <class T>
class SubscriberList {
  public:
    /// Appends the entry.
    void add(std::shared_ptr<T> entry) {
        if (!firstAt_.try_emplace(entry.get(), slots_.size()).second) ++repeats_;
        slots_.push_back(std::move(entry));
        ++live_;
    }

    /// Removes the first entry that is this object; false when none is.
    bool remove(const T* object) {
        const auto found = firstAt_.find(object);
        if (found == firstAt_.end()) return false;
        const std::size_t at = found->second;
        firstAt_.erase(found);
        slots_[at].reset();
        --live_;
        if (repeats_ != 0) indexNextRepeat(object, at + 1);
        // Gaps are closed once they outnumber the entries, so every entry
        // moves a bounded number of times per removal on average.
        if (slots_.size() - live_ > std::max<std::size_t>(live_, 16)) compact();
        return true;
    }

    /// Number of entries.
    std::size_t size() const { return live_; }

    /// The entries, in order.
    std::vector<std::shared_ptr<T>> entries() const {
        std::vector<std::shared_ptr<T>> out;
        out.reserve(live_);
        for (const auto& slot : slots_)
            if (slot) out.push_back(slot);
        return out;
    }

  private:
    // An object added more than once is indexed at its first live entry only;
    // when that one goes, the next one takes its place.
    void indexNextRepeat(const T* object, std::size_t from) {
        for (std::size_t k = from; k < slots_.size(); ++k) {
            if (slots_[k].get() == object) {
                firstAt_.emplace(object, k);
                --repeats_;
                return;
            }
        }
    }

    void compact() {
        std::size_t out = 0;
        for (auto& slot : slots_)
            if (slot) slots_[out++] = std::move(slot);
        slots_.resize(out);
        firstAt_.clear();
        repeats_ = 0;
        for (std::size_t k = 0; k < slots_.size(); ++k)
            if (!firstAt_.try_emplace(slots_[k].get(), k).second) ++repeats_;
    }

    std::vector<std::shared_ptr<T>> slots_;  ///< in order; a removed entry leaves an empty slot
    std::unordered_map<const T*, std::size_t> firstAt_;  ///< slot of each object's first entry
    std::size_t live_ = 0;
    std::size_t repeats_ = 0;  ///< entries of an object after its first
};

}  // namespace metricfeed::server
