#pragma once
// Large boards parse into millions of small heap nodes. With the heap on
// transparent huge pages, the first parse of a 70 MB board takes a fraction
// of the page faults. glibc reads its malloc tunables only at start-up, so
// the process re-executes itself once with the tunable added; the
// environment its children see is put back as it was.

namespace kplat {

// Call first thing in main. Returns normally when nothing needs doing, when
// huge pages are off on this machine, or when the re-exec fails.
void prefer_huge_page_heap(char** argv);

}  // namespace kplat
