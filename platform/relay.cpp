// Relay: two copiers share one small state record.
//
//   copier: read source -> write destination, until
//     end of source     -> CloseWrite(destination); mark this direction ended; if both have
//                          ended, close both streams
//     any failure       -> record it (first one wins), close both streams; the other copier
//                          then fails on its closed stream, and that failure is not recorded
#include "platform/relay.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/spare_threads.h"

namespace wayfold::platform {

namespace {

struct relayState {
  relayState(Conn& x, Conn& y) : a(x), b(y) {}
  Conn& a;
  Conn& b;
  std::mutex mu;
  Error err;
  bool closed = false;
  int ended = 0;

  void closeBoth() {
    a.Close();
    b.Close();
  }
  // A copier failed: the first failure is the relay's result unless the relay already closed.
  void fail(const Error& e) {
    {
      std::lock_guard<std::mutex> l(mu);
      if (closed) return;
      closed = true;
      err = e;
    }
    closeBoth();
  }
  void endedCleanly() {
    {
      std::lock_guard<std::mutex> l(mu);
      if (closed || ++ended < 2) return;
      closed = true;
    }
    closeBoth();
  }
};

std::uint64_t copyOneWay(relayState& st, Conn& src, Conn& dst, std::size_t size) {
  std::vector<std::uint8_t> buf(size);
  std::uint64_t total = 0;
  for (;;) {
    Result<std::size_t> r = src.Read(buf);
    if (r.value > 0) {
      Result<std::size_t> w = dst.Write(std::span<const std::uint8_t>(buf.data(), r.value));
      total += w.value;
      if (w.err) {
        st.fail(w.err);
        return total;
      }
    }
    if (r.err) {
      if (!r.err.Is(ErrEOF())) {
        st.fail(r.err);
        return total;
      }
      if (Error e = dst.CloseWrite()) {
        st.fail(e);
        return total;
      }
      st.endedCleanly();
      return total;
    }
  }
}

}  // namespace

RelayResult Relay(Conn& a, Conn& b, std::size_t bufferSize) {
  if (bufferSize == 0) bufferSize = 1;
  relayState st(a, b);
  RelayResult out;
  // The way back runs on a spare thread; its end is signalled under `doneMu`, the last thing
  // that job touches here, so this frame may go once it is seen.
  std::mutex doneMu;
  std::condition_variable doneCv;
  bool backDone = false;
  RunOnSpareThread([&] {
    const std::uint64_t n = copyOneWay(st, b, a, bufferSize);
    std::lock_guard<std::mutex> l(doneMu);
    out.bToA = n;
    backDone = true;
    doneCv.notify_one();
  });
  out.aToB = copyOneWay(st, a, b, bufferSize);
  {
    std::unique_lock<std::mutex> l(doneMu);
    doneCv.wait(l, [&] { return backDone; });
  }
  // Both copiers have returned, so each direction has either ended or failed; make sure both
  // streams are closed whatever the order was.
  {
    std::lock_guard<std::mutex> l(st.mu);
    if (!st.closed) {
      st.closed = true;
      st.closeBoth();
    }
    out.err = st.err;
  }
  return out;
}

}  // namespace wayfold::platform
