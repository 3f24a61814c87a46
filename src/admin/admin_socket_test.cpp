/*
 * Exercises the admin socket from the client's side over real TCP and UNIX connections, then
 * drives the request reader alone with scripted chunks. Most socket tests build a local server on
 * a free loopback port, dial it, send raw JSON and check either the exact response text or the
 * parsed document. A request passes from the poll thread to a handler thread and back, so handlers
 * run concurrently with the test body. Without keepalive the server ends a connection after one
 * answer, which is why tests that reuse a connection ask for it explicitly.
 */
#include "src/admin/admin_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/conn.h"
#include "src/admin/admin_test_util.h"
#include "src/admin/request_reader.h"

namespace wayfold::admin {
namespace {

using nlohmann::ordered_json;
using testing::closedByPeer;
using testing::memLogger;
using testing::readResponse;
using testing::sendAll;

// A running socket with two extra commands beside the built-in "list". The handlers are added
// after Listen has already started its threads, which the lock around the handler table allows.
struct server {
  std::shared_ptr<memLogger> log = std::make_shared<memLogger>();
  std::unique_ptr<AdminSocket> s;
  server() {
    // Port 0 lets the kernel pick a free port, so tests can run side by side; the real port is
    // known only through Addr(), which dial uses.
    auto r = AdminSocket::Listen(log, "tcp://127.0.0.1:0");
    EXPECT_TRUE(r.ok()) << r.err.text();
    s = std::move(r.value);
    s->AddHandler("echo", "Echo the arguments", {"x"},
                  [](std::string_view raw) -> platform::Result<ordered_json> {
                    // The raw text is the arguments value dumped again by answer(), so it is valid
                    // JSON, and it is "{}" when the request has no arguments.
                    return {ordered_json::parse(raw), {}};
                  });
    s->AddHandler("fail", "Always fails", {},
                  [](std::string_view) -> platform::Result<ordered_json> {
                    // The text holds <, > and & so that the escaping of error messages can be
                    // checked as well.
                    return {{}, platform::Error::New("it <failed> & said so")};
                  });
  }
  std::unique_ptr<platform::Conn> dial() {
    auto c = platform::DialTCP(s->Addr());
    EXPECT_TRUE(c.ok()) << c.err.text();
    return std::move(c.value);
  }
  // Uses a new connection for each request. The object is complete at its closing brace, so the
  // answer comes without the client shutting its writing side.
  ordered_json ask(std::string_view req) {
    auto c = dial();
    sendAll(*c, req);
    return ordered_json::parse(readResponse(*c));
  }
};

TEST(AdminSocket, ErrorTexts) {
  server srv;
  // The error text shows how far answer() got. Unparsable text gives "Failed to find request", a
  // wrong type gives "Failed to unmarshal request", and a null document or a missing name counts
  // as an empty name. "NoSuch" is reported as 'nosuch' because the name is lowered before the
  // lookup.
  struct tc {
    const char* req;
    const char* error;
  } cases[] = {
      {R"({"request":"nosuch"})", "Unknown action 'nosuch', try 'list' for help"},
      {R"({"request":"NoSuch"})", "Unknown action 'nosuch', try 'list' for help"},
      {R"({"arguments":{}})", "No request specified"},
      {R"({"request":""})", "No request specified"},
      {R"(null)", "No request specified"},
      {R"([1,2])", "Failed to unmarshal request"},
      {R"("list")", "Failed to unmarshal request"},
      {R"({"request":5})", "Failed to unmarshal request"},
      {R"({"request":"list","keepalive":"yes"})", "Failed to unmarshal request"},
      {R"({"request":)", "Failed to find request"},
      {R"({"request":"list",})", "Failed to find request"},
      {"", "Failed to find request"},
      {R"({"request":"fail"})", "it <failed> & said so"},
  };
  for (const tc& c : cases) {
    auto conn = srv.dial();
    sendAll(*conn, c.req);
    // The empty and the cut-off request can be judged only at the end of the stream; without this
    // the server would go on waiting for more bytes.
    conn->CloseWrite();
    const std::string text = readResponse(*conn);
    // Must stop the test here, since parsing an empty text would throw.
    ASSERT_FALSE(text.empty()) << c.req;
    const ordered_json r = ordered_json::parse(text);
    EXPECT_EQ(r["status"], "error") << c.req;
    EXPECT_EQ(r["error"], c.error) << c.req;
    EXPECT_TRUE(r["response"].is_null()) << c.req;
    // No case asks for keepalive with a valid boolean, so the server closes after the error
    // answer.
    EXPECT_TRUE(closedByPeer(*conn)) << c.req;
  }
}

TEST(AdminSocket, ResponseDocumentShape) {
  server srv;
  auto c = srv.dial();
  sendAll(*c, R"({"request":"Echo","arguments":{"x":"<b>&"}})");
  const std::string text = readResponse(*c);
  // Compares the whole text to pin member order, indentation, escapes and the final line feed. The
  // request is shown with the name as sent, "Echo", although the handler was found under "echo".
  EXPECT_EQ(text,
            "{\n"
            "  \"status\": \"success\",\n"
            "  \"request\": {\n"
            "    \"request\": \"Echo\",\n"
            "    \"arguments\": {\n"
            "      \"x\": \"\\u003cb\\u003e\\u0026\"\n"
            "    }\n"
            "  },\n"
            "  \"response\": {\n"
            "    \"x\": \"\\u003cb\\u003e\\u0026\"\n"
            "  }\n"
            "}\n");
  // A request without arguments hands the handler {} and shows it.
  const ordered_json r = srv.ask(R"({"request":"echo"})");
  EXPECT_EQ(r["response"], ordered_json::object());
  EXPECT_EQ(r["request"]["arguments"], ordered_json::object());
  // A failed request shows empty request values.
  const ordered_json bad = srv.ask(R"([1])");
  // Decoding fails before the shown request is replaced, so the initial value with an empty name
  // and no arguments member remains.
  EXPECT_EQ(bad["request"], ordered_json({{"request", ""}}));
  // The error member is absent on success and "error" text escaped on failure.
  auto c2 = srv.dial();
  sendAll(*c2, R"({"request":"fail"})");
  // Searches the raw text, because parsing would turn the escapes back into the characters.
  EXPECT_NE(readResponse(*c2).find("it \\u003cfailed\\u003e \\u0026 said so"), std::string::npos);
}

TEST(AdminSocket, KeepAlive) {
  server srv;
  auto c = srv.dial();
  // Two requests in one write, the first with keepalive: both answered, then closed.
  sendAll(*c, R"({"request":"list","keepalive":true}{"request":"echo","arguments":{"x":1}})");
  ordered_json r1 = ordered_json::parse(readResponse(*c));
  EXPECT_EQ(r1["status"], "success");
  EXPECT_EQ(r1["request"]["keepalive"], true);
  ordered_json r2 = ordered_json::parse(readResponse(*c));
  EXPECT_EQ(r2["response"]["x"], 1);
  // The member is added to the shown request only when keepalive is true.
  EXPECT_FALSE(r2["request"].contains("keepalive"));
  EXPECT_TRUE(closedByPeer(*c));

  // Keep-alive survives an error when the decoded part asked for it.
  auto c2 = srv.dial();
  // The second request has a name of the wrong type, yet its keepalive is decoded on its own and
  // still counts. The third has none, so the connection ends after its answer.
  sendAll(*c2, R"({"request":"nosuch","keepalive":true} {"request":5,"keepalive":true} )"
               R"({"request":"list"})");
  EXPECT_EQ(ordered_json::parse(readResponse(*c2))["status"], "error");
  EXPECT_EQ(ordered_json::parse(readResponse(*c2))["error"], "Failed to unmarshal request");
  EXPECT_EQ(ordered_json::parse(readResponse(*c2))["status"], "success");
  EXPECT_TRUE(closedByPeer(*c2));
}

TEST(AdminSocket, ListSortedWithFieldsOnlyForArguments) {
  server srv;
  ASSERT_FALSE(srv.s->AddHandler("debug_remoteGetSelf", "Debug use only", {"key"},
                                 [](std::string_view) -> platform::Result<ordered_json> {
                                   return {ordered_json::object(), {}};
                                 }));
  // "ECHO" lowers to "echo", which is taken. The first entry stays untouched, as its description
  // in the list below shows, and the null handler is not stored.
  EXPECT_TRUE(srv.s->AddHandler("ECHO", "again", {}, nullptr).Is(ErrHandlerExists()));
  const ordered_json r = srv.ask(R"({"request":"LIST"})");
  // The order comes from the table's lower-case keys, so the mixed-case name is listed as
  // "debug_remotegetself". Commands registered without arguments have no "fields" member at all.
  const ordered_json expect = {
      {"list",
       {{{"command", "debug_remotegetself"}, {"description", "Debug use only"},
         {"fields", {"key"}}},
        {{"command", "echo"}, {"description", "Echo the arguments"}, {"fields", {"x"}}},
        {{"command", "fail"}, {"description", "Always fails"}},
        {{"command", "list"}, {"description", "List available commands"}}}}};
  EXPECT_EQ(r["response"], expect);
}

TEST(AdminSocket, ListeningLineNamesTheAddress) {
  auto log = std::make_shared<memLogger>();
  auto r = AdminSocket::Listen(log, "tcp://localhost:0");
  ASSERT_TRUE(r.ok()) << r.err.text();
  EXPECT_TRUE(log->has("TCP admin socket listening on " + r.value->Addr()));
  // rfind with position 0 matches only at the start, so this checks that Addr() gives the resolved
  // address and not the name "localhost".
  EXPECT_EQ(r.value->Addr().rfind("127.0.0.1:", 0), 0u) << r.value->Addr();
}

TEST(AdminSocket, ListenFailure) {
  auto log = std::make_shared<memLogger>();
  auto first = AdminSocket::Listen(log, "tcp://127.0.0.1:0");
  ASSERT_TRUE(first.ok());
  // Addr() carries the port the first socket really got; that socket must stay alive here to keep
  // the port taken.
  auto second = AdminSocket::Listen(log, "tcp://" + first.value->Addr());
  EXPECT_FALSE(second.ok());
  EXPECT_TRUE(log->has("Admin socket failed to listen: "));
}

TEST(AdminSocket, ListenAddressForms) {
  EXPECT_FALSE(parseListenAddress("tcp://localhost:9001").unix);
  EXPECT_EQ(parseListenAddress("tcp://localhost:9001").address, "localhost:9001");
  EXPECT_EQ(parseListenAddress("TCP://[::1]:9001").address, "[::1]:9001");
  EXPECT_TRUE(parseListenAddress("unix:///run/x.sock").unix);
  EXPECT_EQ(parseListenAddress("unix:///run/x.sock").address, "/run/x.sock");
  EXPECT_EQ(parseListenAddress("[::1]:9001").address, "[::1]:9001");
  // Whether or not a bare host:port parses as a URL, it has neither known scheme, so it comes back
  // unchanged as a TCP address.
  EXPECT_EQ(parseListenAddress("localhost:9001").address, "localhost:9001");
}

// The process id keeps parallel runs apart. The path must stay short enough for sun_path;
// "/tmp/wayfold-admin-12345-stale", for example, takes 30 characters.
std::string tempSocketPath(const char* name) {
  return (std::filesystem::temp_directory_path() /
          (std::string("wayfold-admin-") + std::to_string(::getpid()) + "-" + name))
      .string();
}

TEST(AdminSocket, UnixSocketPermissionsAndStaleCleanUp) {
  const std::string path = tempSocketPath("stale");
  // A socket file left by a dead process: bound, never listened on, descriptor closed.
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
    // bind creates the file and close does not remove it. With no listener behind it, a later
    // connect is refused, which is how Listen recognises a stale socket.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    ::close(fd);
  }
  // Without the file Listen would skip the clean-up, and the checks below would not test it.
  ASSERT_TRUE(std::filesystem::exists(path));
  auto log = std::make_shared<memLogger>();
  auto r = AdminSocket::Listen(log, "unix://" + path);
  ASSERT_TRUE(r.ok()) << r.err.text();
  EXPECT_TRUE(log->has("Admin socket " + path + " already exists, trying to clean up"));
  EXPECT_TRUE(log->has(path + " was cleaned up"));
  EXPECT_TRUE(log->has("UNIX admin socket listening on " + path));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions, which Listen sets with chmod
  // whatever the umask is.
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  auto c = platform::DialUnix(path);
  ASSERT_TRUE(c.ok());
  sendAll(*c.value, R"({"request":"list"})");
  EXPECT_EQ(ordered_json::parse(readResponse(*c.value))["status"], "success");

  // A socket a live process holds is refused.
  auto log2 = std::make_shared<memLogger>();
  // The probe's connect succeeds against the first socket, so Listen gives up before it reaches
  // unlink and the live socket keeps its file.
  auto second = AdminSocket::Listen(log2, "unix://" + path);
  EXPECT_FALSE(second.ok());
  EXPECT_TRUE(log2->has("Admin socket " + path + " already exists and is in use by another process"));
  r.value.reset();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(AdminSocket, BadInputLeavesOtherClientsServed) {
  server srv;
  // Idle client that never sends anything.
  auto idle = srv.dial();
  // Deep nesting is refused without reading on.
  {
    auto c = srv.dial();
    // The brackets are never closed and the writing side stays open, so an answer can come only
    // from the reader giving up on the depth.
    sendAll(*c, std::string(100000, '['));
    const ordered_json r = ordered_json::parse(readResponse(*c));
    EXPECT_EQ(r["error"], "Failed to find request");
  }
  // A huge value is refused once it passes the limit, not buffered whole.
  {
    auto c = srv.dial();
    std::atomic<bool> stop{false};
    // Sends from a second thread so that the answer can be read while input is still flowing. At
    // most 1600 chunks of 64 KiB go out, 100 MiB in all, and a failed write ends the loop early.
    std::thread writer([&] {
      std::string chunk(1 << 16, 'a');
      sendAll(*c, R"({"request":"echo","arguments":")");
      for (int i = 0; i < 100 * 16 && !stop; ++i) {
        auto w = c->Write(std::span(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()));
        if (!w.ok()) break;
      }
    });
    const ordered_json r = ordered_json::parse(readResponse(*c));
    EXPECT_EQ(r["error"], "Failed to find request");
    stop = true;
    c->Close();
    // The thread uses stop and the connection by reference, so it must end before either goes out
    // of scope.
    writer.join();
  }
  // Invalid UTF-8 inside a string.
  {
    auto c = srv.dial();
    sendAll(*c, "{\"request\":\"echo\",\"arguments\":{\"x\":\"\xff\xfe\"}}");
    const ordered_json r = ordered_json::parse(readResponse(*c));
    EXPECT_EQ(r["status"], "error");
  }
  // Truncated JSON followed by end of stream.
  {
    auto c = srv.dial();
    sendAll(*c, R"({"request":"li)");
    c->CloseWrite();
    EXPECT_EQ(ordered_json::parse(readResponse(*c))["error"], "Failed to find request");
  }
  // Many connections at once, each answered.
  {
    std::vector<std::unique_ptr<platform::Conn>> conns;
    // 200 connections exceed the 64 events taken per epoll_wait and the 8 handler threads, so
    // requests have to queue. Closing them also passes the count of 64 that arms the memory trim.
    for (int i = 0; i < 200; ++i) conns.push_back(srv.dial());
    for (auto& c : conns) sendAll(*c, R"({"request":"list"})");
    for (auto& c : conns) EXPECT_EQ(ordered_json::parse(readResponse(*c))["status"], "success");
  }
  EXPECT_EQ(srv.ask(R"({"request":"list"})")["status"], "success");
  // The idle client is still connected; destroying the socket closes it.
  srv.s.reset();
  EXPECT_TRUE(closedByPeer(*idle));
}

TEST(AdminSocket, StopEndsAcceptingButServesOpenConnections) {
  server srv;
  auto c = srv.dial();
  sendAll(*c, R"({"request":"list","keepalive":true})");
  // Reading this answer proves that the connection was accepted before Stop; one still waiting in
  // the listen backlog would not be served afterwards.
  EXPECT_EQ(ordered_json::parse(readResponse(*c))["status"], "success");
  const std::string addr = srv.s->Addr();
  EXPECT_FALSE(srv.s->Stop());
  // The second call finds done_ already set and returns no error.
  EXPECT_FALSE(srv.s->Stop());
  EXPECT_FALSE(platform::DialTCP(addr).ok());
  sendAll(*c, R"({"request":"list"})");
  EXPECT_EQ(ordered_json::parse(readResponse(*c))["status"], "success");
}

int threadCount() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    // "Threads:" is 8 characters long, and stoi skips the white space before the number.
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST(AdminSocket, ManyOpenConnectionsCostNoThreadEach) {
  server srv;
  // Taken while the accept and poll threads already run but before any request, so no handler
  // thread is included. Later growth can only be handler threads, at most kHandlerThreads.
  const int base = threadCount();
  ASSERT_GT(base, 0);
  std::vector<std::unique_ptr<platform::Conn>> conns;
  for (int i = 0; i < 200; ++i) conns.push_back(srv.dial());
  // Every connection is accepted and answered and stays open (keep-alive).
  for (auto& c : conns) sendAll(*c, R"({"request":"list","keepalive":true})");
  for (auto& c : conns) {
    EXPECT_EQ(ordered_json::parse(readResponse(*c))["status"], "success");
  }
  EXPECT_LE(threadCount(), base + int(kHandlerThreads)) << "threads before: " << base;
  // Each still takes requests.
  for (auto& c : conns) sendAll(*c, R"({"request":"echo","arguments":{"x":2}})");
  for (auto& c : conns) EXPECT_EQ(ordered_json::parse(readResponse(*c))["response"]["x"], 2);
}

TEST(AdminSocket, SlowReaderAndBusyHandlerDoNotHoldOthers) {
  server srv;
  // 8 MiB is more than a socket buffer normally takes at once, so the poll thread has to keep the
  // rest and wait for EPOLLOUT.
  constexpr size_t kBig = 8u << 20;
  srv.s->AddHandler("big", "A large answer", {},
                    [](std::string_view) -> platform::Result<ordered_json> {
                      return {ordered_json(std::string(kBig, 'x')), {}};
                    });
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, entered = false;
  srv.s->AddHandler("wait", "Waits until released", {},
                    [&](std::string_view) -> platform::Result<ordered_json> {
                      std::unique_lock<std::mutex> lk(mu);
                      entered = true;
                      cv.notify_all();
                      cv.wait(lk, [&] { return release; });
                      return {ordered_json("released"), {}};
                    });
  // A client that asks for a large answer and does not read it yet.
  auto slow = srv.dial();
  sendAll(*slow, R"({"request":"big"})");
  // A client whose handler blocks.
  auto busy = srv.dial();
  sendAll(*busy, R"({"request":"wait"})");
  {
    std::unique_lock<std::mutex> lk(mu);
    // Waits until a handler thread is really blocked; otherwise "list" might be answered before
    // "wait" starts, and the next check would prove nothing.
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return entered; }));
  }
  EXPECT_EQ(srv.ask(R"({"request":"list"})")["status"], "success");
  {
    // Set under the mutex, so the change cannot fall between the handler's test of release and its
    // wait.
    std::lock_guard<std::mutex> lk(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(ordered_json::parse(readResponse(*busy))["response"], "released");
  // The whole answer arrives, then the end of the stream.
  std::string text;
  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    auto n = slow->Read(buf);
    // The server shuts its writing side after the last answer, which ends this loop although the
    // client has not closed.
    if (!n.ok()) break;
    text.append(reinterpret_cast<const char*>(buf.data()), n.value);
  }
  const ordered_json r = ordered_json::parse(text);
  // The exact size shows that no part was lost or sent twice across the partial writes.
  EXPECT_EQ(r["response"].get<std::string>().size(), kBig);
}

// ---- The request reader on its own ----

struct chunkSource {
  std::vector<std::string> chunks;
  size_t i = 0;
  platform::Result<size_t> operator()(std::span<uint8_t> b) {
    if (i == chunks.size()) return {0, platform::ErrEOF()};
    const std::string& s = chunks[i++];
    std::memcpy(b.data(), s.data(), s.size());
    return {s.size(), {}};
  }
};

TEST(RequestReader, SplitsValuesAcrossAndWithinReads) {
  struct tc {
    std::vector<std::string> chunks;
    std::vector<std::string> values;
    // Tells an input that ends inside a value, such as an open object, from one that ends between
    // values or holds only white space.
    bool endsUnexpectedly;
  } cases[] = {
      {{R"({"a":"}\"{"} [1,[2]])"}, {R"({"a":"}\"{"})", "[1,[2]]"}, false},
      {{"{\"a\"", ":1", "}", "  \"x\\\"y\"  "}, {R"({"a":1})", R"("x\"y")"}, false},
      {{"12 true null"}, {"12", "true", "null"}, false},
      {{"{\"a\":[1,2"}, {}, true},
      {{"   \n"}, {}, false},
  };
  for (const tc& c : cases) {
    requestReader r(chunkSource{c.chunks});
    for (const std::string& v : c.values) {
      auto got = r.next();
      ASSERT_TRUE(got.ok()) << got.err.text();
      // Values come back without the white space around them, and braces or escaped quotes inside
      // strings do not end them.
      EXPECT_EQ(got.value, v);
    }
    auto end = r.next();
    EXPECT_TRUE(end.err.Is(c.endsUnexpectedly ? platform::ErrUnexpectedEOF() : platform::ErrEOF()))
        << end.err.text();
  }
}

TEST(RequestReader, Limits) {
  // Ten nested arrays take only 20 bytes, well within 100, so it is the depth limit of 5 that
  // refuses them.
  requestReader deep(chunkSource{{std::string(10, '[') + std::string(10, ']')}}, 100, 5);
  EXPECT_TRUE(deep.next().err.Is(ErrRequestTooDeep()));
  requestReader big(chunkSource{{"\"" + std::string(200, 'a') + "\""}}, 100, 5);
  EXPECT_TRUE(big.next().err.Is(ErrRequestTooLarge()));
  // 98 letters and two quotes make exactly 100 bytes, which shows that the size limit itself is
  // still allowed.
  requestReader ok(chunkSource{{"\"" + std::string(98, 'a') + "\""}}, 100, 5);
  EXPECT_TRUE(ok.next().ok());
}

}  // namespace
}  // namespace wayfold::admin
