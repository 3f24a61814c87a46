// Bodies of the router and pathfinder messages, with their codecs and signature checks.
//
// Wire layouts (all integers unsigned varints, keys 32 bytes, signatures 64 bytes, paths as in
// wire.h):
//   routerSigReq     (wireProtoSigReq):     seq, nonce
//   routerSigRes     (wireProtoSigRes):     seq, nonce, port, psig
//   routerAnnounce   (wireProtoAnnounce):   key, parent, seq, nonce, port, psig, sig
//   pathLookup       (wireProtoPathLookup): source, dest, from(path)
//   pathNotifyInfo   (nested):              seq, path, sig
//   pathNotify       (wireProtoPathNotify): path, watermark, source, dest, info
//   pathBroken       (wireProtoPathBroken): path, watermark, source, dest
// Every decoder follows the conventions in wire.h (temporary, exact consumption, no change on
// failure). Plain values; safe to copy between threads once built.
#pragma once

#include <span>
#include <vector>

#include "overlay/network/wire.h"

namespace wayfold::overlay::network {

// The bytes both signatures of a response or announcement sign: node key, parent key, then seq,
// nonce and port as varints.
std::vector<uint8_t> routerSigBytes(const publicKey& node, const publicKey& parent, uint64_t seq,
                                    uint64_t nonce, uint64_t port);

struct routerSigReq final : wireEncodeable {
  uint64_t seq = 0;
  uint64_t nonce = 0;

  void encode(std::vector<uint8_t>& out) const override;
  size_t size() const override;
  bool decode(std::span<const uint8_t> data);
  bool operator==(const routerSigReq& o) const { return seq == o.seq && nonce == o.nonce; }
};

struct routerSigRes final : wireEncodeable {
  uint64_t seq = 0;
  uint64_t nonce = 0;
  uint64_t port = 0;
  signature psig{};

  void encode(std::vector<uint8_t>& out) const override;
  size_t size() const override;
  bool decode(std::span<const uint8_t> data);
  // At the requester `self`: psig verifies with the responder `parent` over (self, parent, ...).
  bool check(const publicKey& self, const publicKey& parent) const;
  bool operator==(const routerSigRes& o) const {
    return seq == o.seq && nonce == o.nonce && port == o.port && psig == o.psig;
  }
};

struct routerAnnounce final : wireEncodeable {
  publicKey key{};
  publicKey parent{};
  uint64_t seq = 0;
  uint64_t nonce = 0;
  uint64_t port = 0;
  signature psig{};
  signature sig{};

  void encode(std::vector<uint8_t>& out) const override;
  size_t size() const override;
  bool decode(std::span<const uint8_t> data);
  // Fails when port is 0 for a non-root; otherwise sig must verify with key and psig with parent.
  bool check() const;
  bool operator==(const routerAnnounce& o) const = default;
};

struct pathLookup final : wireQueueable {
  publicKey source{};
  publicKey dest{};
  peerPath from;

  void encode(std::vector<uint8_t>& out) const override;
  size_t size() const override;
  bool decode(std::span<const uint8_t> data);
  wirePacketType wireType() const override { return wireProtoPathLookup; }
  const publicKey& sourceKey() const override { return source; }
  const publicKey& destKey() const override { return dest; }
  bool operator==(const pathLookup& o) const = default;
};

struct pathNotifyInfo {
  uint64_t seq = 0;
  peerPath path;
  signature sig{};

  // The signed bytes: the seq varint and the encoded path.
  std::vector<uint8_t> bytesForSig() const;
  void encode(std::vector<uint8_t>& out) const;
  size_t size() const;
  // Nested record: consumes its prefix of `data`; false (nothing changed) on failure.
  bool chop(std::span<const uint8_t>& data);
  bool operator==(const pathNotifyInfo& o) const = default;
};

struct pathNotify final : wireQueueable {
  peerPath path;
  uint64_t watermark = ~uint64_t(0);
  publicKey source{};
  publicKey dest{};
  pathNotifyInfo info;

  void encode(std::vector<uint8_t>& out) const override;
  size_t size() const override;
  bool decode(std::span<const uint8_t> data);
  // info.sig verifies with source over info's signed bytes.
  bool check() const;
  wirePacketType wireType() const override { return wireProtoPathNotify; }
  const publicKey& sourceKey() const override { return source; }
  const publicKey& destKey() const override { return dest; }
  bool operator==(const pathNotify& o) const = default;
};

struct pathBroken final : wireQueueable {
  peerPath path;
  uint64_t watermark = ~uint64_t(0);
  publicKey source{};
  publicKey dest{};

  void encode(std::vector<uint8_t>& out) const override;
  size_t size() const override;
  bool decode(std::span<const uint8_t> data);
  wirePacketType wireType() const override { return wireProtoPathBroken; }
  const publicKey& sourceKey() const override { return source; }
  const publicKey& destKey() const override { return dest; }
  bool operator==(const pathBroken& o) const = default;
};

}  // namespace wayfold::overlay::network
