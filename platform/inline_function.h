// InlineFunction<Sig, N>: a move-only callable that stores callables of up to N bytes in place.
//
// Used for actor closures so that posting does not allocate: captures up to N bytes live inside the
// object; larger ones are boxed on the heap. Not thread-safe; moved, never copied.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace wayfold::platform {

template <class Sig, std::size_t N = 64>
class InlineFunction;

template <class R, class... Args, std::size_t N>
class InlineFunction<R(Args...), N> {
 public:
  InlineFunction() noexcept = default;
  InlineFunction(std::nullptr_t) noexcept {}

  template <class F, class D = std::decay_t<F>,
            class = std::enable_if_t<!std::is_same_v<D, InlineFunction> &&
                                     std::is_invocable_r_v<R, D&, Args...>>>
  InlineFunction(F&& f) {  // NOLINT(google-explicit-constructor)
    if constexpr (std::is_pointer_v<D> || std::is_member_pointer_v<D>) {
      if (f == nullptr) return;
    }
    if constexpr (sizeof(D) <= N && alignof(D) <= alignof(std::max_align_t) &&
                  std::is_nothrow_move_constructible_v<D>) {
      ::new (static_cast<void*>(buf_)) D(std::forward<F>(f));
      ops_ = &InlineOps<D>::kOps;
    } else {
      *reinterpret_cast<D**>(buf_) = new D(std::forward<F>(f));
      ops_ = &HeapOps<D>::kOps;
    }
  }

  InlineFunction(InlineFunction&& o) noexcept : ops_(o.ops_) {
    if (ops_) {
      ops_->move(buf_, o.buf_);
      o.ops_ = nullptr;
    }
  }
  InlineFunction& operator=(InlineFunction&& o) noexcept {
    if (this != &o) {
      reset();
      ops_ = o.ops_;
      if (ops_) {
        ops_->move(buf_, o.buf_);
        o.ops_ = nullptr;
      }
    }
    return *this;
  }
  InlineFunction& operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }
  InlineFunction(const InlineFunction&) = delete;
  InlineFunction& operator=(const InlineFunction&) = delete;
  ~InlineFunction() { reset(); }

  explicit operator bool() const noexcept { return ops_ != nullptr; }
  R operator()(Args... args) { return ops_->call(buf_, std::forward<Args>(args)...); }

  void reset() noexcept {
    if (ops_) {
      ops_->destroy(buf_);
      ops_ = nullptr;
    }
  }

 private:
  struct Ops {
    R (*call)(void*, Args&&...);
    void (*move)(void* dst, void* src) noexcept;  // move-construct into dst, destroy src
    void (*destroy)(void*) noexcept;
  };
  template <class D>
  struct InlineOps {
    static R call(void* p, Args&&... a) { return (*static_cast<D*>(p))(std::forward<Args>(a)...); }
    static void move(void* dst, void* src) noexcept {
      ::new (dst) D(std::move(*static_cast<D*>(src)));
      static_cast<D*>(src)->~D();
    }
    static void destroy(void* p) noexcept { static_cast<D*>(p)->~D(); }
    static constexpr Ops kOps{&call, &move, &destroy};
  };
  template <class D>
  struct HeapOps {
    static R call(void* p, Args&&... a) {
      return (**static_cast<D**>(p))(std::forward<Args>(a)...);
    }
    static void move(void* dst, void* src) noexcept {
      *static_cast<D**>(dst) = *static_cast<D**>(src);
    }
    static void destroy(void* p) noexcept { delete *static_cast<D**>(p); }
    static constexpr Ops kOps{&call, &move, &destroy};
  };

  // ops_ first: a small capture then shares the first cache line with it.
  const Ops* ops_ = nullptr;
  alignas(std::max_align_t) unsigned char buf_[N];
};

}  // namespace wayfold::platform
