#include "server/subscriber_list.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace metricfeed::server {
namespace {

using Entries = std::vector<std::shared_ptr<int>>;

// The list must behave as a plain vector that erases the first matching entry,
// whatever mix of joins, repeated joins and leaves (present or not) it sees,
// including across the compactions that close its gaps.
TEST(SubscriberListTest, BehavesAsAnOrderedVectorUnderRandomJoinsAndLeaves) {
    std::mt19937 random(12345);
    Entries objects;
    for (int k = 0; k < 300; ++k) objects.push_back(std::make_shared<int>(k));
    SubscriberList<int> list;
    Entries model;
    for (int step = 0; step < 20000; ++step) {
        // Phases of mostly joins and mostly leaves, so the list grows and empties.
        const bool leaving = (step / 2000) % 2 == 1;
        const auto& object = objects[random() % objects.size()];
        if (random() % 10 < (leaving ? 8u : 3u)) {
            const auto it = std::find(model.begin(), model.end(), object);
            const bool present = it != model.end();
            if (present) model.erase(it);
            ASSERT_EQ(list.remove(object.get()), present) << "step " << step;
        } else {
            model.push_back(object);  // an object may be listed more than once
            list.add(object);
        }
        ASSERT_EQ(list.size(), model.size()) << "step " << step;
        if (step % 97 == 0) {
            ASSERT_EQ(list.entries(), model) << "step " << step;
        }
    }
    EXPECT_EQ(list.entries(), model);
}

TEST(SubscriberListTest, LeavingInJoinOrderEmptiesTheList) {
    Entries objects;
    SubscriberList<int> list;
    for (int k = 0; k < 1000; ++k) {
        objects.push_back(std::make_shared<int>(k));
        list.add(objects.back());
    }
    for (int k = 0; k < 1000; ++k) {
        ASSERT_TRUE(list.remove(objects[k].get()));
        ASSERT_EQ(list.entries(), Entries(objects.begin() + k + 1, objects.end()));
    }
    EXPECT_FALSE(list.remove(objects[0].get()));
    EXPECT_EQ(list.size(), 0u);
}

}  // namespace
}  // namespace metricfeed::server
