// The event feed's ring: which ids a listener can go on from, and when it must reload.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "events.h"

namespace ecrlinkd {
namespace {

using namespace std::chrono_literals;

// Above 1, so that Start - 1 can serve as an earlier start.
constexpr std::uint64_t Start = 3;
// A listener that gives this id has seen nothing of this start and gets everything from Base + 1
// on.
constexpr std::uint64_t Base = Start * Events::StartStride;  // the id before this start's first

// On a new feed the events get the ids Base + 1 to Base + count.
void PublishCalls(Events& feed, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) feed.Publish("call", {{"index", i}});
}

std::vector<std::uint64_t> Ids(const Events::Followed& f) {
    std::vector<std::uint64_t> ids;
    for (const Event& e : f.Events) ids.push_back(e.Id);
    return ids;
}

// Gives an empty list when first is above last; the rows with 1, 0 use this for "no events".
std::vector<std::uint64_t> Range(std::uint64_t first, std::uint64_t last) {
    std::vector<std::uint64_t> ids;
    for (std::uint64_t id = first; id <= last; ++id) ids.push_back(id);
    return ids;
}

// A start's number times the stride is the floor of its ids, so ids keep growing over a restart
// with nothing remembered from the run before. Last() stands at that floor until the first event.
TEST(Events, IdsOfAStartAreAboveEveryIdOfTheStartsBefore) {
    Events before(Start - 1), now(Start);
    PublishCalls(before, 5);
    EXPECT_EQ(now.Last(), Base);
    now.Publish("register", {{"state", "ready"}});
    EXPECT_GT(now.Last(), before.Last());
    // A wait of 0 ms returns at once with what there is.
    const Events::Followed f = now.After(Base, 0ms);
    ASSERT_EQ(f.Events.size(), 1u);
    EXPECT_EQ(f.Events[0].Id, Base + 1);
    EXPECT_EQ(f.Events[0].Type, "register");
    EXPECT_EQ(nlohmann::json::parse(f.Events[0].Data)["type"], "register");
}

struct GoOnCase {
    const char* What;
    std::size_t Published;
    std::uint64_t After;
    Missed Gap;
    std::uint64_t First, Last;  // the events given when there is no gap (First > Last: none)
};

// The edge is one id wide. After kept + 1 events the ring has dropped Base + 1. A listener at Base
// + 1 needs Base + 2 next and loses nothing; one at Base needs the dropped event and must reload.
TEST(Events, AListenerGoesOnWhileTheRingReachesBackToItsId) {
    const std::uint64_t kept = Events::Kept;
    const GoOnCase cases[] = {
        {"a new feed, from its start", 0, Base, Missed::None, 1, 0},
        {"a few, from the start", 5, Base, Missed::None, Base + 1, Base + 5},
        {"a few, from the middle", 5, Base + 3, Missed::None, Base + 4, Base + 5},
        {"a few, from the newest", 5, Base + 5, Missed::None, 1, 0},
        {"the ring full, from the one before its oldest", kept + 1, Base + 1, Missed::None, Base + 2, Base + kept + 1},
        {"the ring overtook it", kept + 1, Base, Missed::OlderThanRing, 0, 0},
        {"long overtaken", 3 * kept, Base + kept, Missed::OlderThanRing, 0, 0},
        {"an id of the start before", 5, Base - 1, Missed::EarlierStart, 0, 0},
        {"an id not given yet", 5, Base + 6, Missed::NeverGiven, 0, 0},
    };
    for (const GoOnCase& c : cases) {
        Events feed(Start);
        PublishCalls(feed, c.Published);
        const Events::Followed f = feed.After(c.After, 0ms);
        EXPECT_EQ(f.Gap, c.Gap) << c.What;
        if (c.Gap == Missed::None) {
            EXPECT_EQ(Ids(f), Range(c.First, c.Last)) << c.What;
            // With nothing new the listener keeps the id it came with.
            EXPECT_EQ(f.Last, f.Events.empty() ? c.After : c.Last) << c.What;
        } else {
            EXPECT_TRUE(f.Events.empty()) << c.What;
            EXPECT_EQ(f.Last, feed.Last()) << c.What;  // where it goes on after reloading
        }
    }
}

}  // namespace
}  // namespace ecrlinkd
