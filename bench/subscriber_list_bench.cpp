// The subscriber list under a mass leave (every subscriber leaves, in join
// order or shuffled) and under the copy every publish takes, beside the plain
// vector that finds and erases each leaver.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "server/subscriber_list.hpp"

namespace {

using metricfeed::server::SubscriberList;
using Entry = std::shared_ptr<int>;

// A plain vector: a leave scans for the entry and closes the gap at once.
class LinearList {
  public:
    void add(Entry e) { entries_.push_back(std::move(e)); }
    void remove(const int* object) {
        auto it = std::find_if(entries_.begin(), entries_.end(),
                               [&](const Entry& e) { return e.get() == object; });
        if (it != entries_.end()) entries_.erase(it);
    }
    std::vector<Entry> entries() const { return entries_; }

  private:
    std::vector<Entry> entries_;
};

std::vector<Entry> makeObjects(std::size_t n) {
    std::vector<Entry> out;
    for (std::size_t k = 0; k < n; ++k) out.push_back(std::make_shared<int>(static_cast<int>(k)));
    return out;
}

// Arguments: subscribers, and 1 to leave in a shuffled order.
template <class List>
void BM_EveryoneLeaves(benchmark::State& state) {
    const auto objects = makeObjects(static_cast<std::size_t>(state.range(0)));
    auto leaving = objects;
    if (state.range(1) != 0) std::shuffle(leaving.begin(), leaving.end(), std::mt19937(7));
    for (auto _ : state) {
        state.PauseTiming();
        List list;
        for (const auto& o : objects) list.add(o);
        state.ResumeTiming();
        for (const auto& o : leaving) list.remove(o.get());
        benchmark::DoNotOptimize(list);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EveryoneLeaves<SubscriberList<int>>)->ArgsProduct({{1000, 10000}, {0, 1}});
BENCHMARK(BM_EveryoneLeaves<LinearList>)->ArgsProduct({{1000, 10000}, {0, 1}});

// The copy a publish takes, after a tenth of the subscribers left.
template <class List>
void BM_PublishCopy(benchmark::State& state) {
    const auto objects = makeObjects(static_cast<std::size_t>(state.range(0)));
    List list;
    for (const auto& o : objects) list.add(o);
    for (std::size_t k = 0; k < objects.size(); k += 10) list.remove(objects[k].get());
    for (auto _ : state) benchmark::DoNotOptimize(list.entries());
}
BENCHMARK(BM_PublishCopy<SubscriberList<int>>)->Arg(10000);
BENCHMARK(BM_PublishCopy<LinearList>)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
