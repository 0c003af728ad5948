// A request's path against the service's routes: each {part} one non-empty segment.
#include <gtest/gtest.h>

#include <string>

#include "route_match.h"

namespace ecrlinkd {
namespace {

struct RouteCase {
    std::string Route, Path;
    bool Matches;
};

TEST(RouteMatches, LiteralTextAndOneSegmentForEachPart) {
    const RouteCase cases[] = {
        {"/v1/registers", "/v1/registers", true},
        {"/v1/registers", "/v1/registers/", false},
        {"/v1/registers", "/v1/register", false},
        {"/v1/registers", "/V1/registers", false},
        {"/v1/registers/{id}", "/v1/registers/till-1", true},
        {"/v1/registers/{id}", "/v1/registers/", false},            // a part is never empty
        {"/v1/registers/{id}", "/v1/registers/a/b", false},         // nor more than one segment
        {"/v1/registers/{id}/calls/{name}", "/v1/registers/r1/calls/GetRegistratorParams", true},
        {"/v1/registers/{id}/calls/{name}", "/v1/registers//calls/X", false},
        {"/v1/registers/{id}/calls/{name}", "/v1/registers/r1/calls/X/", false},
        {"/v1/registers/{id}/calls/{name}", "/v1/registers/r1/batches", false},
        {"/v1/batches/{id}/resolve", "/v1/batches/.../resolve", true},  // dots are plain text in a part
        {"/v1/journal/export", "/v1/journalXexport", false},       // and in the route
        {"/{a}.{b}", "/x.y.z", true},                                // a part ends where the rest matches
        {"/{a}.{b}", "/xyz", false},
        {"", "", true},
        {"", "/", false},
    };
    for (const RouteCase& c : cases) EXPECT_EQ(RouteMatches(c.Route, c.Path), c.Matches) << c.Route << " " << c.Path;
}

}  // namespace
}  // namespace ecrlinkd
