/*
 * Runs the daemon through one heartbeat and prints its output for reading by eye, without
 * expectations on the content. The second test binds /dev/full over status.csv, where writes fail
 * for lack of space.
 */
#include "fixture.h"

namespace e2e {

TEST_F(BoardTest, smoke_start_and_heartbeat)
{
    startDaemon();
    board.queueRead(ramp(80));
    edgeAndSettle(kHeartbeatLine);
    stopDaemon();
    for (auto& c : board.calls())
        std::printf("%s\n", c.c_str());
    std::printf("OUT:\n%s\nERR:\n%s\n", board.out().c_str(), board.err().c_str());
}

}  // namespace e2e

namespace e2e {

TEST_F(BoardTest, smoke_full_status_file)
{
    startDaemon({"", {}, {{"/dev/full", "ramdisk/status.csv"}}});
    edgeAndSettle(kHeartbeatLine);
    stopDaemon();
    std::printf("OUT:\n%s\nERR:\n%s\n", board.out().c_str(), board.err().c_str());
}

}  // namespace e2e
