// The diagnostic profiling endpoint: when WAYFOLD_PPROF holds a listen address ("127.0.0.1:6060",
// "[::1]:6060", ":6060"), an HTTP server on a background thread serves
//   /debug/pprof/                 an index;
//   /debug/pprof/profile?seconds=N a CPU profile of the next N seconds (default 30, at most 300)
//                                 in the gperftools format (read with `google-pprof`);
//   /debug/pprof/heap             the heap profile of what is allocated now (gperftools heap
//                                 profiler, present when tcmalloc is preloaded:
//                                 LD_PRELOAD=libtcmalloc.so.4);
//   /debug/pprof/threads          every thread with its name, state and CPU time.
// The address is announced on standard error; if the server stops, its error goes to standard
// output. Only one CPU profile runs at a time. Meant for a trusted loopback address: there is no
// authentication.
#pragma once

namespace wayfold::cli {

// Reads WAYFOLD_PPROF and starts the server when it is set. Called once, first thing in main.
void StartProfilingFromEnv();

}  // namespace wayfold::cli
