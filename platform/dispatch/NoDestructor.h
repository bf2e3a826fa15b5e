#pragma once

// A process-wide object that is made once and never destroyed: worker threads, late log
// calls and exit handlers may still reach it while static destructors run.
//
//   Registry& registry() {
//     static dispatch::NoDestructor<Registry> registry;
//     return *registry;
//   }
//
// A function-local static of this type is made thread-safely on first use, like any other;
// unlike a plain one, it registers nothing to run at exit.

#include <new>
#include <type_traits>
#include <utility>

namespace dispatch {

template <class T>
class NoDestructor {
public:
  template <class... Args>
  explicit NoDestructor(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;

  T& operator*() { return *get(); }
  const T& operator*() const { return *get(); }
  T* operator->() { return get(); }
  const T* operator->() const { return get(); }
  T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* get() const { return std::launder(reinterpret_cast<const T*>(storage_)); }

private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace dispatch
