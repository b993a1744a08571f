// Giving freed memory back to the system after a burst. The allocator keeps
// what a burst freed for reuse: in each thread's cache and as dirty pages
// of its arenas. A server that has just shed a burst (many streams of an
// attack, say) would hold that for as long as the threads that freed it
// stay quiet, since an idle thread never returns its cache.
#pragma once

namespace qv::platform::memory {

// Gives what the calling thread's allocator holds for reuse back: with
// jemalloc its thread cache is flushed into the arenas, whose unused pages
// the allocator's background threads then return to the system; with the
// C library's allocator the heap is trimmed. At most once a second per
// thread (later calls return at once): what allocates next pays for it.
void ReturnFreedMemory();

}  // namespace qv::platform::memory
