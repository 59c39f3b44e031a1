/* jemalloc's settings, read at its start-up. A long-running server must give memory back
   after a burst even when it is idle afterwards: a background thread purges unused pages
   (dirty pages after 1 s, then lazily freed ones after another 1 s), and few arenas keep
   freed memory from spreading over one arena per thread. */
const char* malloc_conf =
    "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:1000,narenas:4";
