/*
 * Checks the link handshake at two levels: encode and decode on byte vectors, then handshake on
 * connected pairs. The byte tests get ordinary messages from encodeOk and odd ones from
 * rawMessage, which puts a length and a signature around fields built with field and cat. The
 * in-memory handshake tests join two memConn ends through two pipeState queues, each with its own
 * mutex, and use both to run the two sides at once where each needs the other's message. The last
 * test repeats this on a platform socket pair, watched through deadlineRecorder.
 */
#include "src/core/version.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace wayfold::core {
namespace {

using overlay::encrypted::edPriv;
using overlay::encrypted::edPub;
using platform::Error;
using platform::MonoTime;
using platform::Result;

// One direction of an in-memory stream, with deadlines and close, so that handshakes run without
// sockets.
struct pipeState {
  // Guards bytes and closed, and also readDeadline_ and closedSelf_ of the end that reads this
  // queue, since its Read checks them all before waiting.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<uint8_t> bytes;
  bool closed = false;
};

// Read takes from in_ and Write appends to out_. No method holds both queues' mutexes at once, so
// two ends working in opposite directions cannot deadlock.
class memConn : public platform::Conn {
 public:
  memConn(std::shared_ptr<pipeState> in, std::shared_ptr<pipeState> out)
      : in_(std::move(in)), out_(std::move(out)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    std::unique_lock lk(in_->mu);
    for (;;) {
      // The order of these checks matters: this end's own close wins over queued bytes, and queued
      // bytes win over the peer's close and over an expired deadline. A message written before the
      // peer closed can therefore still be read.
      if (closedSelf_) return {0, platform::ErrClosed()};
      if (!in_->bytes.empty()) break;
      if (in_->closed) return {0, platform::ErrEOF()};
      if (platform::MonoNow() >= readDeadline_) return {0, platform::ErrTimeout()};
      // Without a deadline only a notify is meant to end the wait; with one, the loop also wakes
      // at that time and, if still nothing came, returns ErrTimeout above.
      if (readDeadline_ == platform::kNoDeadline) {
        in_->cv.wait(lk);
      } else {
        in_->cv.wait_until(lk, readDeadline_);
      }
    }
    size_t n = std::min(buf.size(), in_->bytes.size());
    for (size_t i = 0; i < n; i++) {
      buf[i] = in_->bytes.front();
      in_->bytes.pop_front();
    }
    return {n, {}};
  }
  Result<size_t> Write(std::span<const uint8_t> buf) override {
    if (failWrite) return {0, platform::ErrClosed()};
    // A short write queues half and reports no error: of 123 bytes 61 go out, and only the
    // returned count tells.
    size_t n = shortWrite ? buf.size() / 2 : buf.size();
    std::lock_guard lk(out_->mu);
    out_->bytes.insert(out_->bytes.end(), buf.begin(), buf.begin() + n);
    out_->cv.notify_all();
    return {n, {}};
  }
  Error Close() override {
    {
      // Wakes a Read of this end that is blocked in another thread. The inner block releases this
      // mutex before the other queue's is taken.
      std::lock_guard lk(in_->mu);
      closedSelf_ = true;
      in_->cv.notify_all();
    }
    std::lock_guard lk(out_->mu);
    out_->closed = true;
    out_->cv.notify_all();
    closes++;
    return {};
  }
  void SetReadDeadline(MonoTime t) override {
    std::lock_guard lk(in_->mu);
    readDeadline_ = t;
    // A Read already waiting went to sleep with the old deadline, so it has to wake to see the new
    // one.
    in_->cv.notify_all();
    deadlineSets++;
  }
  // Write never waits for room in the queue, so there is nothing to time out; deadlineRecorder
  // covers this direction.
  void SetWriteDeadline(MonoTime) override {}
  std::string LocalAddress() const override { return "mem"; }
  std::string RemoteAddress() const override { return "mem"; }

  bool failWrite = false;
  bool shortWrite = false;
  int closes = 0;
  int deadlineSets = 0;
  // Takes no lock, so call it only when no other thread can set the deadline, as after both has
  // joined its thread.
  MonoTime readDeadline() const { return readDeadline_; }

 private:
  std::shared_ptr<pipeState> in_, out_;
  MonoTime readDeadline_ = platform::kNoDeadline;
  bool closedSelf_ = false;
};

std::pair<std::unique_ptr<memConn>, std::unique_ptr<memConn>> memPair() {
  auto a = std::make_shared<pipeState>(), b = std::make_shared<pipeState>();
  // The queues are crossed: what the first end writes into b is what the second end reads.
  return {std::make_unique<memConn>(a, b), std::make_unique<memConn>(b, a)};
}

struct keyPair {
  edPub pub;
  edPriv priv;
  keyPair() { crypto_sign_keypair(pub.data(), priv.data()); }
};

version_metadata localMeta(const keyPair& k, uint8_t priority = 0) {
  version_metadata m;
  m.majorVer = ProtocolVersionMajor;
  m.minorVer = ProtocolVersionMinor;
  m.publicKey.assign(k.pub.begin(), k.pub.end());
  m.priority = priority;
  return m;
}

std::vector<uint8_t> encodeOk(const version_metadata& m, const edPriv& priv,
                              std::string_view password = "") {
  auto r = m.encode(priv, password);
  EXPECT_FALSE(r.err) << r.err.text();
  return r.value;
}

// Builds a message from raw fields and a signature made over the key `signKey` with `signer`.
std::vector<uint8_t> rawMessage(const std::vector<uint8_t>& fields, const edPriv& signer,
                                const edPub& signKey, std::string_view password = "") {
  std::vector<uint8_t> b = {'m', 'e', 't', 'a', 0, 0};
  b.insert(b.end(), fields.begin(), fields.end());
  uint8_t digest[64];
  // An empty password has size 0, which makes libsodium compute the plain unkeyed hash.
  crypto_generichash(digest, 64, signKey.data(), 32,
                     reinterpret_cast<const uint8_t*>(password.data()), password.size());
  // The signature covers the digest of signKey and not the fields, so a test can pair a key field
  // with a signature made for another key.
  auto sig = overlay::encrypted::edSign(digest, signer);
  b.insert(b.end(), sig.begin(), sig.end());
  // Counts the fields and the signature but not the 6 header bytes: one 36-byte key field gives 36
  // + 64 = 100, stored as 0, 100.
  size_t len = b.size() - 6;
  b[4] = static_cast<uint8_t>(len >> 8);
  b[5] = static_cast<uint8_t>(len);
  return b;
}

// A non-negative declared replaces the length in the field header and leaves the value bytes
// alone: tag 88 with bytes 1, 2 and declared 200 gives 0, 88, 0, 200, 1, 2.
std::vector<uint8_t> field(uint16_t tag, std::vector<uint8_t> value, int declared = -1) {
  size_t len = declared < 0 ? value.size() : static_cast<size_t>(declared);
  std::vector<uint8_t> f(4 + value.size());
  f[0] = static_cast<uint8_t>(tag >> 8);
  f[1] = static_cast<uint8_t>(tag);
  f[2] = static_cast<uint8_t>(len >> 8);
  f[3] = static_cast<uint8_t>(len);
  std::copy(value.begin(), value.end(), f.begin() + 4);
  return f;
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(VersionTest, EncodeEmptyPasswordLayout) {
  keyPair k;
  std::vector<uint8_t> msg = encodeOk(localMeta(k), k.priv);
  ASSERT_EQ(msg.size(), metaMessageSize);
  // The length 0x75 is 117: the fields take 6 + 6 + 36 + 5 = 53 bytes and the signature 64.
  const uint8_t head[] = {'m', 'e', 't', 'a', 0x00, 0x75, 0, 0, 0, 2, 0,
                          0,   0,   1,   0,   2,    0,    5, 0, 2, 0, 32};
  EXPECT_EQ(0, std::memcmp(msg.data(), head, sizeof head));
  EXPECT_EQ(0, std::memcmp(msg.data() + 22, k.pub.data(), 32));
  const uint8_t prio[] = {0, 3, 0, 1, 0};
  EXPECT_EQ(0, std::memcmp(msg.data() + 54, prio, sizeof prio));
  // The signature is over the unkeyed BLAKE2b-512 digest of the key.
  uint8_t digest[64];
  crypto_generichash(digest, 64, k.pub.data(), 32, nullptr, 0);
  EXPECT_EQ(0, crypto_sign_verify_detached(msg.data() + 59, digest, 64, k.pub.data()));

  version_metadata withPrio = localMeta(k, 7);
  EXPECT_EQ(encodeOk(withPrio, k.priv)[58], 7);
}

TEST(VersionTest, DecodePasswords) {
  keyPair k;
  struct Case {
    const char* sent;
    const char* used;
    const Error* want;
  } cases[] = {
      {"", "", nullptr},
      {"secret", "secret", nullptr},
      {"secret", "secreT", &ErrIncorrectPassword()},
      {"", "x", &ErrIncorrectPassword()},
      {"x", "", &ErrIncorrectPassword()},
  };
  for (const auto& c : cases) {
    version_metadata got;
    // The digest is keyed with the receiver's own password, so a different password gives a
    // different digest and the sender's signature does not verify on it.
    Error e = got.decode(encodeOk(localMeta(k, 3), k.priv, c.sent), c.used);
    if (c.want == nullptr) {
      ASSERT_FALSE(e) << c.sent << "/" << c.used << ": " << e.text();
      EXPECT_TRUE(got.check());
      EXPECT_EQ(got.priority, 3);
      EXPECT_EQ(got.publicKey, std::vector<uint8_t>(k.pub.begin(), k.pub.end()));
    } else {
      EXPECT_TRUE(e.Is(*c.want)) << c.sent << "/" << c.used << ": " << e.text();
      EXPECT_EQ(e.text(), "password is incorrect");
    }
  }
  // A 64-byte password is the longest BLAKE2b key; 65 is refused on both ends.
  std::string p64(64, 'p'), p65(65, 'p');
  version_metadata got;
  EXPECT_FALSE(got.decode(encodeOk(localMeta(k), k.priv, p64), p64));
  auto r = localMeta(k).encode(k.priv, p65);
  EXPECT_TRUE(r.err.Is(ErrBlake2bKeySize()));
  // The message itself is valid, so the refusal comes from the password alone; decode reports its
  // own error here, not the ErrBlake2bKeySize of encode.
  EXPECT_EQ(got.decode(encodeOk(localMeta(k), k.priv), p65).text(), "invalid password supplied");
}

TEST(VersionTest, DecodeMalformed) {
  keyPair k;
  const std::vector<uint8_t> good = encodeOk(localMeta(k), k.priv);
  std::vector<uint8_t> badPreamble = good;
  badPreamble[0] = 'M';
  std::vector<uint8_t> len63 = {'m', 'e', 't', 'a', 0, 63};  // fails before reading on
  // Length 64 passes the length check, but without a key field there is nothing to hash.
  std::vector<uint8_t> sigOnly = rawMessage({}, k.priv, k.pub);
  std::vector<uint8_t> truncated(good.begin(), good.end() - 1);
  std::vector<uint8_t> corrupted = good;
  // Offset 100 lies in the signature, bytes 59 to 122, so the fields still parse and it is the
  // verification that fails.
  corrupted[100] ^= 1;
  struct Case {
    const char* name;
    std::vector<uint8_t> msg;
    const char* want;
  } cases[] = {
      {"preamble", badPreamble, "invalid handshake preamble"},
      {"length 63", len63, "invalid handshake length"},
      {"length 64 (signature only)", sigOnly, "failed to generate hash"},
      {"short header", {'m', 'e', 't'}, "EOF"},
      {"stream ends early", truncated, "EOF"},
      {"corrupted signature", corrupted, "password is incorrect"},
  };
  for (const auto& c : cases) {
    version_metadata got;
    EXPECT_EQ(got.decode(c.msg, "").text(), c.want) << c.name;
  }
}

TEST(VersionTest, DecodeFieldRules) {
  keyPair k, other;
  const std::vector<uint8_t> key(k.pub.begin(), k.pub.end());
  const std::vector<uint8_t> otherKey(other.pub.begin(), other.pub.end());
  const auto v0 = field(metaVersionMajor, {0, 0});
  const auto v5 = field(metaVersionMinor, {0, 5});

  // An unknown tag between known fields is skipped.
  {
    version_metadata got;
    auto msg = rawMessage(
        cat({v0, field(77, {9, 9, 9}), v5, field(metaPublicKey, key), field(metaPriority, {4})}),
        k.priv, k.pub);
    ASSERT_FALSE(got.decode(msg, ""));
    EXPECT_TRUE(got.check());
    EXPECT_EQ(got.priority, 4);
  }
  // A field running past the end stops parsing; the key before it still counts, fields after are
  // not seen.
  {
    version_metadata got;
    auto msg = rawMessage(
        cat({v0, v5, field(metaPublicKey, key), field(88, {1, 2}, 200), field(metaPriority, {4})}),
        k.priv, k.pub);
    // This succeeds because the signature is taken from the end of the message, not from where
    // field parsing stopped.
    ASSERT_FALSE(got.decode(msg, ""));
    EXPECT_EQ(got.publicKey, key);
    EXPECT_EQ(got.priority, 0);
  }
  // Two key fields: the second is kept and the signature is checked against it.
  {
    version_metadata got;
    auto fields = cat({v0, v5, field(metaPublicKey, key), field(metaPublicKey, otherKey)});
    ASSERT_FALSE(got.decode(rawMessage(fields, other.priv, other.pub), ""));
    EXPECT_EQ(got.publicKey, otherKey);
    EXPECT_EQ(got.decode(rawMessage(fields, k.priv, k.pub), "").text(), "password is incorrect");
  }
  // No version fields: the record was zeroed, so the version reads 0.0 and check fails.
  {
    version_metadata got;
    // A leftover value, to show that decode clears the record it is called on.
    got.majorVer = 9;
    ASSERT_FALSE(got.decode(rawMessage(field(metaPublicKey, key), k.priv, k.pub), ""));
    EXPECT_EQ(got.majorVer, 0);
    EXPECT_EQ(got.minorVer, 0);
    EXPECT_FALSE(got.check());
  }
  // A known field too short for its value is skipped without reading past it.
  {
    version_metadata got;
    // The 1-byte version leaves minorVer at 0, the 3-byte key is passed over for the full one, and
    // the empty priority is not an error.
    auto msg = rawMessage(cat({field(metaVersionMinor, {7}), field(metaPublicKey, {1, 2, 3}),
                               field(metaPublicKey, key), field(metaPriority, {})}),
                          k.priv, k.pub);
    ASSERT_FALSE(got.decode(msg, ""));
    EXPECT_EQ(got.minorVer, 0);
    EXPECT_EQ(got.publicKey, key);
  }
}

TEST(VersionTest, Check) {
  keyPair k;
  struct Case {
    uint16_t major, minor;
    size_t keyLen;
    bool want;
  } cases[] = {{0, 5, 32, true},  {0, 4, 32, false}, {0, 6, 32, false},
               {1, 0, 32, false}, {1, 5, 32, false}, {0, 5, 0, false}};
  // The minor version must match exactly, so 0.6 is refused just as 0.4 is; the right version with
  // an empty key fails too.
  for (const auto& c : cases) {
    version_metadata m;
    m.majorVer = c.major;
    m.minorVer = c.minor;
    m.publicKey.assign(c.keyLen, 1);
    EXPECT_EQ(m.check(), c.want) << c.major << "." << c.minor << " key " << c.keyLen;
  }
}

HandshakeOptions opts(std::string password = "", uint8_t priority = 0,
                      platform::Duration timeout = kHandshakeTimeout) {
  HandshakeOptions o;
  o.password = std::move(password);
  o.priority = priority;
  o.timeout = timeout;
  return o;
}

struct sideResult {
  Result<version_metadata> r;
};

// Runs handshake on both ends of a pair at once.
void both(platform::Conn& a, const keyPair& ka, const HandshakeOptions& oa, platform::Conn& b,
          const keyPair& kb, const HandshakeOptions& ob, sideResult& ra, sideResult& rb) {
  // Each side waits for the other's message, so running them in turn on one thread would leave the
  // first waiting until its deadline.
  std::thread t([&] { rb.r = handshake(b, kb.priv, ob); });
  ra.r = handshake(a, ka.priv, oa);
  // The thread writes rb.r, so callers may read it only after this join.
  t.join();
}

TEST(HandshakeTest, SamePasswordConnects) {
  keyPair ka, kb;
  auto [a, b] = memPair();
  HandshakeOptions oa = opts("hunter2", 2), ob = opts("hunter2", 9);
  sideResult ra, rb;
  both(*a, ka, oa, *b, kb, ob, ra, rb);
  ASSERT_FALSE(ra.r.err) << ra.r.err.text();
  ASSERT_FALSE(rb.r.err) << rb.r.err.text();
  EXPECT_EQ(ra.r.value.publicKey, std::vector<uint8_t>(kb.pub.begin(), kb.pub.end()));
  EXPECT_EQ(ra.r.value.priority, 9);
  EXPECT_EQ(rb.r.value.priority, 2);
  EXPECT_EQ(a->readDeadline(), platform::kNoDeadline);  // cleared on success
  EXPECT_EQ(a->deadlineSets, 2);
}

TEST(HandshakeTest, DifferentPasswordFailsOnBothSides) {
  keyPair ka, kb;
  auto [a, b] = memPair();
  sideResult ra, rb;
  both(*a, ka, opts("abc"), *b, kb, opts("abd"), ra, rb);
  // Both sides get this error whichever fails first: each writes its message before reading, and
  // memConn hands over queued bytes even after the peer has closed.
  EXPECT_EQ(ra.r.err.text(), "password is incorrect");
  EXPECT_EQ(rb.r.err.text(), "password is incorrect");
  EXPECT_EQ(a->closes, 1);  // a failed decode closes the connection
}

TEST(HandshakeTest, OlderVersionRefused) {
  keyPair ka, kb;
  auto [a, b] = memPair();
  version_metadata old = localMeta(kb);
  old.minorVer = 4;
  auto msg = encodeOk(old, kb.priv);
  // The peer's message is queued beforehand, so handshake finds it at once and no second thread is
  // needed.
  ASSERT_FALSE(b->Write(msg).err);
  auto r = handshake(*a, ka.priv, {});
  EXPECT_EQ(r.err.text(), "remote node incompatible version (local 0.5, remote 0.4)");
}

TEST(HandshakeTest, SilentPeerDroppedAtDeadline) {
  keyPair ka;
  auto [a, b] = memPair();
  // Taken before handshake sets its deadline, so a correct wait cannot measure less than 100 ms.
  auto start = platform::MonoNow();
  auto r = handshake(*a, ka.priv, opts("", 0, std::chrono::milliseconds(100)));
  EXPECT_TRUE(r.err.Is(platform::ErrTimeout())) << r.err.text();
  EXPECT_GE(platform::MonoNow() - start, std::chrono::milliseconds(100));
  // Our message went out before we waited.
  std::vector<uint8_t> sent(metaMessageSize);
  // The bytes stay readable although the failed decode closed a, so this Read does not wait.
  EXPECT_EQ(b->Read(sent).value, metaMessageSize);
}

TEST(HandshakeTest, WriteAndEncodeErrors) {
  keyPair ka;
  {
    auto [a, b] = memPair();
    a->failWrite = true;
    EXPECT_EQ(handshake(*a, ka.priv, {}).err.text(),
              "write handshake: use of closed network connection");
  }
  {
    auto [a, b] = memPair();
    a->shortWrite = true;
    EXPECT_EQ(handshake(*a, ka.priv, {}).err.text(), "incomplete handshake send");
  }
  {
    auto [a, b] = memPair();
    EXPECT_EQ(handshake(*a, ka.priv, opts(std::string(65, 'x'))).err.text(),
              "failed to generate handshake: blake2b: invalid key size");
  }
  {
    // publicKey is empty, so the hash gets 0 bytes instead of 32, which encode reports as an
    // error.
    version_metadata noKey;
    auto r = noKey.encode(ka.priv, "");
    EXPECT_EQ(r.err.text(), "hash writer only wrote 0 bytes");
  }
}

// A Conn that passes everything on and remembers the deadlines last set on it.
class deadlineRecorder : public platform::Conn {
 public:
  explicit deadlineRecorder(platform::Conn& c) : c_(c) {}
  platform::Result<size_t> Read(std::span<uint8_t> b) override { return c_.Read(b); }
  platform::Result<size_t> Write(std::span<const uint8_t> b) override { return c_.Write(b); }
  platform::Error Close() override { return c_.Close(); }
  void SetReadDeadline(MonoTime t) override {
    read = t;
    c_.SetReadDeadline(t);
  }
  void SetWriteDeadline(MonoTime t) override {
    write = t;
    c_.SetWriteDeadline(t);
  }
  std::string LocalAddress() const override { return c_.LocalAddress(); }
  std::string RemoteAddress() const override { return c_.RemoteAddress(); }
  MonoTime read = MonoTime::min(), write = MonoTime::min();  // min: never set

 private:
  platform::Conn& c_;
};

TEST(HandshakeTest, OverSocketPair) {
  keyPair ka, kb;
  auto sp = platform::SocketPair();
  ASSERT_TRUE(sp.ok()) << sp.err.text();
  auto& [a, b] = sp.value;
  deadlineRecorder ra0(*a), rb0(*b);
  sideResult ra, rb;
  both(ra0, ka, {}, rb0, kb, {}, ra, rb);
  ASSERT_FALSE(ra.r.err) << ra.r.err.text();
  ASSERT_FALSE(rb.r.err) << rb.r.err.text();
  EXPECT_EQ(rb.r.value.publicKey, std::vector<uint8_t>(ka.pub.begin(), ka.pub.end()));
  // The handshake's time limit is lifted on both directions of both ends once it succeeds.
  for (const deadlineRecorder* r : {&ra0, &rb0}) {
    EXPECT_EQ(r->read, platform::kNoDeadline);
    EXPECT_EQ(r->write, platform::kNoDeadline);
  }
  // And the socket still carries data afterwards.
  std::thread writer([&] {
    // The delay lets the Read below usually start first, so the test covers waiting for data and
    // not just picking up bytes already there.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    uint8_t x = 7;
    b->Write(std::span<const uint8_t>(&x, 1));
  });
  uint8_t one = 0;
  auto rd = a->Read(std::span<uint8_t>(&one, 1));
  // The thread uses b, and destroying a std::thread that was not joined would end the program, so
  // join before checking results.
  writer.join();
  EXPECT_TRUE(rd.ok()) << rd.err.text();
  EXPECT_EQ(one, 7);
}

}  // namespace
}  // namespace wayfold::core
