#include "cmd/wayfold/pprof.h"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <dlfcn.h>
#include <gperftools/profiler.h>
#include <httplib.h>

#include "platform/hostport.h"

namespace wayfold::cli {

namespace {

constexpr char kEnv[] = "WAYFOLD_PPROF";
constexpr int kDefaultProfileSeconds = 30;
constexpr int kMaxProfileSeconds = 300;

std::mutex cpuMu;  // one CPU profile at a time

// The heap profiler lives in tcmalloc, which the program does not link (the C library's allocator
// stays the default); with tcmalloc preloaded (LD_PRELOAD=libtcmalloc.so.4) its entry points are
// found at run time.
struct heapProfiler {
  void (*start)(const char*) = nullptr;
  int (*running)() = nullptr;
  char* (*get)() = nullptr;
  bool ok() const { return start && running && get; }
};
heapProfiler findHeapProfiler() {
  heapProfiler h;
  h.start = reinterpret_cast<void (*)(const char*)>(::dlsym(RTLD_DEFAULT, "HeapProfilerStart"));
  h.running = reinterpret_cast<int (*)()>(::dlsym(RTLD_DEFAULT, "IsHeapProfilerRunning"));
  h.get = reinterpret_cast<char* (*)()>(::dlsym(RTLD_DEFAULT, "GetHeapProfile"));
  return h;
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void cpuProfile(const httplib::Request& req, httplib::Response& res) {
  int seconds = kDefaultProfileSeconds;
  if (req.has_param("seconds")) {
    seconds = std::atoi(req.get_param_value("seconds").c_str());
    if (seconds <= 0 || seconds > kMaxProfileSeconds) {
      res.status = 400;
      res.set_content("seconds must be from 1 to 300\n", "text/plain");
      return;
    }
  }
  std::unique_lock<std::mutex> lk(cpuMu, std::try_to_lock);
  if (!lk.owns_lock()) {
    res.status = 409;
    res.set_content("a CPU profile is already being taken\n", "text/plain");
    return;
  }
  char path[] = "/tmp/wayfold-cpu-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) {
    res.status = 500;
    res.set_content("cannot create a temporary file\n", "text/plain");
    return;
  }
  ::close(fd);
  if (!ProfilerStart(path)) {
    ::unlink(path);
    res.status = 500;
    res.set_content("the CPU profiler did not start\n", "text/plain");
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  ProfilerStop();
  res.set_content(readFile(path), "application/octet-stream");
  res.set_header("Content-Disposition", "attachment; filename=\"cpu.prof\"");
  ::unlink(path);
}

void heapProfile(const httplib::Request&, httplib::Response& res) {
  static const heapProfiler h = findHeapProfiler();
  if (h.ok() && h.running()) {
    char* p = h.get();
    res.set_content(p ? std::string(p) : std::string(), "text/plain");
    std::free(p);
    return;
  }
  res.status = 501;
  res.set_content("no heap profiler: start the program with LD_PRELOAD=libtcmalloc.so.4\n",
                  "text/plain");
}

void threads(const httplib::Request&, httplib::Response& res) {
  std::ostringstream out;
  const long tick = ::sysconf(_SC_CLK_TCK);
  out << "tid\tname\tstate\tuser_s\tsystem_s\n";
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const std::string stat = readFile(std::string("/proc/self/task/") + e->d_name + "/stat");
      // "tid (name) state ... utime(14) stime(15)": the name may hold spaces, so split after ')'.
      const size_t open = stat.find('('), close = stat.rfind(')');
      if (open == std::string::npos || close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      std::string state, field;
      rest >> state;
      unsigned long long utime = 0, stime = 0;
      for (int i = 4; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
        if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
      }
      out << e->d_name << '\t' << stat.substr(open + 1, close - open - 1) << '\t' << state << '\t'
          << static_cast<double>(utime) / tick << '\t' << static_cast<double>(stime) / tick
          << '\n';
    }
    ::closedir(d);
  }
  res.set_content(out.str(), "text/plain");
}

}  // namespace

void StartProfilingFromEnv() {
  const char* addr = std::getenv(kEnv);
  if (addr == nullptr || *addr == '\0') return;
  auto hp = platform::SplitHostPort(addr);
  if (!hp.ok()) {
    std::cerr << kEnv << ": " << hp.err.text() << '\n';
    return;
  }
  const int port = std::atoi(hp.value.port.c_str());
  const std::string host = hp.value.host.empty() ? "0.0.0.0" : hp.value.host;
  if (const heapProfiler h = findHeapProfiler(); h.ok()) {
    char prefix[] = "/tmp/wayfold-heap-XXXXXX";
    if (::mkdtemp(prefix) != nullptr) h.start((std::string(prefix) + "/heap").c_str());
  }
  std::cerr << "Profiling endpoint at http://" << addr << "/debug/pprof/\n";
  std::thread([host, port] {
    httplib::Server srv;
    srv.Get("/debug/pprof/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "profile?seconds=N  CPU profile (gperftools format)\n"
          "heap               heap profile\n"
          "threads            threads, states and CPU time\n",
          "text/plain");
    });
    srv.Get("/debug/pprof/profile", cpuProfile);
    srv.Get("/debug/pprof/heap", heapProfile);
    srv.Get("/debug/pprof/threads", threads);
    if (!srv.listen(host, port)) {
      std::cout << "profiling endpoint stopped: cannot listen on " << host << ":" << port
                << std::endl;
    }
  }).detach();
}

}  // namespace wayfold::cli
