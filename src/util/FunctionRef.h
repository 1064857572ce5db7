#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace raziviz::util {

template <class Signature>
class FunctionRef;

// FunctionRef is a callable's address and a way to call it: a parameter
// type for a callback that is called during the call it is passed to and
// not kept, which, unlike std::function, never copies the callable or
// allocates whatever it captures. It refers to the callable it was made
// from, which must outlive it: pass a lambda straight to the function that
// takes the FunctionRef, never keep one made from a temporary.
template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> && std::is_invocable_r_v<R, F&, Args...>)
      FunctionRef(F&& f)
  noexcept  // NOLINT(google-explicit-constructor): stands in for the callable
      : callable_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* callable, Args... args) -> R {
          return std::invoke(*static_cast<std::remove_reference_t<F>*>(callable), std::forward<Args>(args)...);
        }) {}

  R operator()(Args... args) const { return call_(callable_, std::forward<Args>(args)...); }

 private:
  // callable_ is the callable's address, its constness cast away; call_
  // casts it back to the callable's own type.
  void* callable_;
  R (*call_)(void*, Args...);
};

}  // namespace raziviz::util
