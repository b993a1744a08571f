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
// server at rest holds about what its idle sessions use.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "dirty_decay_ms:1000,muzzy_decay_ms:0";
}
