#pragma once

// "Main thread only" as a run-time check at the entry points of the classes that state it
// (views and their controllers, web views, the messaging and share SDKs' faces, the page
// bridge): their state has no lock because only the main thread, the one that runs the main
// run loop, may touch it.
//
//   bool KTApi::sendReq(const std::shared_ptr<BaseReq>& req) {
//     DCHECK_CALLED_ON_MAIN_THREAD();
//     ...
//
// In debug and sanitizer builds (APP_DCHECKS, as DCHECK) a call from any other thread prints
// the function, where it is and the calling queue's label, then aborts; the call would
// otherwise race with the main thread on that state. Release builds check nothing.

namespace dispatch {

bool isMainThread();

namespace detail {
[[noreturn]] void calledOffMainThread(const char* file, int line, const char* function);
}  // namespace detail

}  // namespace dispatch

#if defined(APP_DCHECKS) && APP_DCHECKS
#define DCHECK_CALLED_ON_MAIN_THREAD()               \
  (::dispatch::isMainThread() ? static_cast<void>(0) \
                              : ::dispatch::detail::calledOffMainThread(__FILE__, __LINE__, __func__))
#else
#define DCHECK_CALLED_ON_MAIN_THREAD() static_cast<void>(0)
#endif
