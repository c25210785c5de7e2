#pragma once
// Children end when the server ends, however it ends (kill -9 included).
//
// A child started by the runner dies with the thread that started it (a
// parent-death signal), but its own children would live on. The reaper is a
// small process forked from the server that only waits on a socket: the
// runner tells it which process groups run, and when the server's end of the
// socket closes (the server has ended) it kills every group still on its
// list, then ends. It lives in a session of its own, so signals meant for the
// server's terminal do not reach it before the server is gone.

namespace kplat {

// Starts the reaper once per process; later calls do nothing. The reaper keeps
// a copy of the memory the process had when it was forked, so the server
// calls this first thing at start-up; the runner calls it before its first
// child otherwise. A reaper that cannot start leaves children with their
// parent-death signal only.
void start_child_reaper();

// The group (its leader's id) is killed should the process end before
// forget_child_group is called for it.
void watch_child_group(int pgid);
void forget_child_group(int pgid);

}  // namespace kplat
