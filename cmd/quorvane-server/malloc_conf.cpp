// The server's allocator settings, linked only into builds that use
// jemalloc (see CMakeLists.txt). jemalloc reads this string before the
// first allocation; MALLOC_CONF in the environment still overrides it.
//
// Under a burst of agents over TLS (handshakes, sessions, tunnels) the C
// library's allocator spent about an eighth of the event loops' time in its
// own slow paths: coalescing and sorting the free blocks of OpenSSL's and
// our larger objects, growing and trimming its heaps. jemalloc serves those
// sizes from size classes without that work. Its default keeps freed pages
// for ten seconds, which left a server that had just taken a burst with
// more resident memory than the C library's; with these settings pages
// freed after a burst go back to the system within about a second, so a
// server at rest holds about what its idle sessions use. jemalloc purges
// an arena's freed pages only when that arena is used again, so the pages a
// burst left in arenas whose threads then fell quiet stayed resident (a
// burst of hostile HTTP/2 clients left tens of MB): its background threads
// purge them on time instead.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0";
}
