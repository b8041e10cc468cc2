/*
 * Checks three helpers for work shared between threads: state reachable only through a locked
 * callback, a handle that runs its stop callback once, and a channel whose receive ends by an
 * answer, a time limit or a stop request.
 */
#include "util/guarded.hpp"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <thread>

namespace fv {
namespace {

TEST(Guarded, APanicInsideMarksTheStatePoisonedForGood) {
    Guarded<std::map<std::string, int>> state;
    auto inserted = state.with_locked([](std::map<std::string, int>& s) {
        s["job"] = 1;
        return s.size();
    });
    ASSERT_TRUE(inserted.has_value());
    EXPECT_EQ(inserted.value(), 1u);

    // The exception still reaches the caller, but it marks the state, so the next call returns an
    // error instead of a size.
    EXPECT_THROW(
        state.with_locked([](std::map<std::string, int>&) { throw std::runtime_error("boom"); }),
        std::runtime_error);
    EXPECT_TRUE(state.is_poisoned());
    auto after = state.with_locked([](std::map<std::string, int>& s) { return s.size(); });
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().message, "poisoned lock: another task failed inside");
}

TEST(StopHandle, StopsOnDropAndOnReplacementOnlyOnce) {
    int stops = 0;
    {
        StopHandle handle([&] { ++stops; });
        // Both handles die at the end of the block, so a count of 1 shows that the moved-from one
        // no longer holds the callback.
        StopHandle moved = std::move(handle);
        EXPECT_EQ(stops, 0);
    }
    EXPECT_EQ(stops, 1);

    std::map<std::string, StopHandle> handles;
    int first = 0, second = 0;
    handles["job"] = StopHandle([&] { ++first; });
    // Assigning over a live handle stops the old one at once and leaves the new one running.
    handles["job"] = StopHandle([&] { ++second; });
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
    handles.erase("job");
    EXPECT_EQ(second, 1);
}

TEST(AnswerChannel, DeliversOneAnswerAndTimesOut) {
    AnswerChannel channel;
    std::stop_source stop;
    EXPECT_EQ(channel.receive(stop.get_token(), std::chrono::milliseconds(5)), std::nullopt);

    std::thread sender([&] { EXPECT_TRUE(channel.send("proceed")); });
    EXPECT_EQ(channel.receive(stop.get_token(), std::chrono::seconds(60)), "proceed");
    sender.join();

    AnswerChannel closed;
    closed.close();
    EXPECT_FALSE(closed.send("abort"));

    AnswerChannel stopped;
    // The stop must wake the waiting receive; 60 seconds is only an upper limit.
    std::thread stopper([&] { stop.request_stop(); });
    EXPECT_EQ(stopped.receive(stop.get_token(), std::chrono::seconds(60)), std::nullopt);
    stopper.join();
}

}  // namespace
}  // namespace fv
