// parallelFor: runs the pieces of one batch of sealing or opening on several cores.
//
// A small process-wide pool of helper threads (started on first use, at most kCryptoHelpers,
// fewer on small machines) takes pieces of a batch while the calling thread works on them too, so
// a batch never waits for a helper to wake: the caller alone finishes it if none comes. Returns
// once every piece has run. Pieces must not block and must not touch each other's data; the
// caller keeps whatever order the results must go out in. Thread-safe; batches from several
// threads share the helpers.
#pragma once

#include <cstddef>

namespace wayfold::overlay::encrypted {

inline constexpr size_t kCryptoHelpers = 3;

// Runs piece(ctx, i) for every i in [0, n).
void parallelFor(size_t n, void (*piece)(void* ctx, size_t i), void* ctx);

// The same for a callable `f(i)`, which may be called from several threads at once.
template <class F>
void parallelFor(size_t n, F& f) {
  parallelFor(n, [](void* c, size_t i) { (*static_cast<F*>(c))(i); }, &f);
}

}  // namespace wayfold::overlay::encrypted
