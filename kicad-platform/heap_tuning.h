#pragma once
// The heap of a server that parses 70 MB boards in six workers at once.
// Large boards parse into large blocks; with the heap on transparent huge
// pages, their first touch takes a fraction of the page faults. glibc reads
// its malloc tunables only at start-up, so the process re-executes itself
// once with the tunable added; the environment its children see is put back
// as it was. glibc otherwise keeps an arena per thread and holds on to what
// a request freed: the arenas are capped, and what the heap holds free is
// given back to the system after requests that grew it.

#include <cstddef>

namespace kplat {

// Call first thing in main. Returns normally when nothing needs doing, when
// huge pages are off on this machine, or when the re-exec fails.
void prefer_huge_page_heap(char** argv);

// At most `arenas` malloc arenas for all threads; call before threads start.
void limit_heap_arenas(int arenas);

// Resident memory of this process in bytes; 0 when unknown.
std::size_t resident_bytes();

// When resident memory lies more than `slack` bytes above its idle level,
// returns the heap's free pages to the system. Cheap when it does not (one
// read of the process's statistics). Any thread may call it; `idle` says no
// other request runs, so what stays resident afterwards is the idle level.
void give_back_heap(std::size_t slack, bool idle);

}  // namespace kplat
