/*
 * Names error codes and ties each to one shared platform::Error. AsError adds a code's entry to a
 * mutex-guarded, process-wide table on first request. CodeOf searches that same table, so it finds
 * only codes AsError has already been asked for.
 */
#include "overlay/types/error.h"

#include <array>
#include <mutex>
#include <unordered_map>

namespace wayfold::overlay::types {

namespace {

// Indexed by code value, so the order must follow the enum: 10 gives "ErrBadAddress".
constexpr std::array<const char*, 12> kNames = {
    "ErrUndefined",    "ErrEncode",           "ErrDecode",
    "ErrClosed",       "ErrTimeout",          "ErrBadMessage",
    "ErrEmptyMessage", "ErrOversizedMessage", "ErrUnrecognizedMessage",
    "ErrPeerNotFound", "ErrBadAddress",       "ErrBadKey",
};

struct Table {
  std::mutex mu;
  std::unordered_map<uint64_t, platform::Error> errors;
};

Table& table() {
  static Table* t = new Table();  // never destroyed: errors may be used during exit
  return *t;
}

}  // namespace

std::string ToString(Error e) {
  auto v = static_cast<uint64_t>(e);
  if (v < kNames.size()) return kNames[v];
  return "Error(" + std::to_string(v) + ")";
}

const platform::Error& AsError(Error e) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  auto v = static_cast<uint64_t>(e);
  auto it = t.errors.find(v);
  // Built once per code: a fresh error with equal text would not match under Is.
  if (it == t.errors.end()) it = t.errors.emplace(v, platform::Error::New(ToString(e))).first;
  return it->second;  // references into unordered_map stay valid across inserts
}

std::optional<Error> CodeOf(const platform::Error& err) {
  if (!err) return std::nullopt;
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  // Tries Is on the entries in turn, since a wrapped error gives no key to look up.
  for (const auto& [v, e] : t.errors) {
    if (err.Is(e)) return static_cast<Error>(v);
  }
  return std::nullopt;
}

}  // namespace wayfold::overlay::types
