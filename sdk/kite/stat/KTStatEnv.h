/*
 * Hands out and replaces single facts under one mutex. A getter copies the value while the lock is
 * held, so what the caller gets stays as it was when another thread replaces the field. There is
 * no call that reads several facts at once: two getters in a row may see one value from before a
 * setter ran and one from after it. The event renderers fetch the object through KTStatHelper and
 * leave out of the JSON each text that is nullopt.
 */
#pragma once
// The device and application facts that statistics events report, filled once when the
// statistics helper is made; the online configuration later sets the two custom-event lists.
// Absent facts are nullopt. Thread-safety: any thread; every field sits behind the lock.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dispatch/Mutex.h"

class KTStatEnv {
public:
  using Text = std::optional<std::string>;
  using List = std::optional<std::vector<std::string>>;
  Text platform() const {
    dispatch::MutexLock lock(mutex_);
    return platform_;
  }
  // Takes its argument by value and moves it in, so any copy of the caller's string is made before
  // the lock is taken. Passing nullopt clears the fact; an empty string does not, and still counts
  // as a value. The other optional setters work alike.
  void setPlatform(Text v) {
    dispatch::MutexLock lock(mutex_);
    platform_ = std::move(v);
  }
  Text os_version() const {
    dispatch::MutexLock lock(mutex_);
    return os_version_;
  }
  void setOs_version(Text v) {
    dispatch::MutexLock lock(mutex_);
    os_version_ = std::move(v);
  }
  Text language() const {
    dispatch::MutexLock lock(mutex_);
    return language_;
  }
  void setLanguage(Text v) {
    dispatch::MutexLock lock(mutex_);
    language_ = std::move(v);
  }
  Text resolution() const {
    dispatch::MutexLock lock(mutex_);
    return resolution_;
  }
  void setResolution(Text v) {
    dispatch::MutexLock lock(mutex_);
    resolution_ = std::move(v);
  }
  Text deviceid() const {
    dispatch::MutexLock lock(mutex_);
    return deviceid_;
  }
  void setDeviceid(Text v) {
    dispatch::MutexLock lock(mutex_);
    deviceid_ = std::move(v);
  }
  Text mccmnc() const {
    dispatch::MutexLock lock(mutex_);
    return mccmnc_;
  }
  void setMccmnc(Text v) {
    dispatch::MutexLock lock(mutex_);
    mccmnc_ = std::move(v);
  }
  Text timezone() const {
    dispatch::MutexLock lock(mutex_);
    return timezone_;
  }
  void setTimezone(Text v) {
    dispatch::MutexLock lock(mutex_);
    timezone_ = std::move(v);
  }
  Text app_version() const {
    dispatch::MutexLock lock(mutex_);
    return app_version_;
  }
  void setApp_version(Text v) {
    dispatch::MutexLock lock(mutex_);
    app_version_ = std::move(v);
  }
  Text sdk_version() const {
    dispatch::MutexLock lock(mutex_);
    return sdk_version_;
  }
  void setSdk_version(Text v) {
    dispatch::MutexLock lock(mutex_);
    sdk_version_ = std::move(v);
  }
  Text devicename() const {
    dispatch::MutexLock lock(mutex_);
    return devicename_;
  }
  void setDevicename(Text v) {
    dispatch::MutexLock lock(mutex_);
    devicename_ = std::move(v);
  }
  Text modulename() const {
    dispatch::MutexLock lock(mutex_);
    return modulename_;
  }
  void setModulename(Text v) {
    dispatch::MutexLock lock(mutex_);
    modulename_ = std::move(v);
  }
  Text ifa() const {
    dispatch::MutexLock lock(mutex_);
    return ifa_;
  }
  void setIfa(Text v) {
    dispatch::MutexLock lock(mutex_);
    ifa_ = std::move(v);
  }
  Text ifv() const {
    dispatch::MutexLock lock(mutex_);
    return ifv_;
  }
  void setIfv(Text v) {
    dispatch::MutexLock lock(mutex_);
    ifv_ = std::move(v);
  }
  Text wf() const {
    dispatch::MutexLock lock(mutex_);
    return wf_;
  }
  void setWf(Text v) {
    dispatch::MutexLock lock(mutex_);
    wf_ = std::move(v);
  }
  // Not optional like the rest, so a flag nobody has set reads the same as false. The session
  // event writes "jb" only when this is true.
  bool jailbroken() const {
    dispatch::MutexLock lock(mutex_);
    return jailbroken_;
  }
  void setJailbroken(bool v) {
    dispatch::MutexLock lock(mutex_);
    jailbroken_ = v;
  }
  // nullopt until the online configuration names some.
  List instantEventList() const {
    dispatch::MutexLock lock(mutex_);
    return instantEventList_;
  }
  // Replaces the whole list in one step; an empty list stays distinct from nullopt. The two lists
  // are locked separately, so a reader that comes between this call and setIgnoreEventList sees
  // one new list beside one old one.
  void setInstantEventList(List v) {
    dispatch::MutexLock lock(mutex_);
    instantEventList_ = std::move(v);
  }
  List ignoreEventList() const {
    dispatch::MutexLock lock(mutex_);
    return ignoreEventList_;
  }
  void setIgnoreEventList(List v) {
    dispatch::MutexLock lock(mutex_);
    ignoreEventList_ = std::move(v);
  }

private:
  // Mutable so that the const getters can lock it. No method calls another one of the class while
  // holding it, so a thread never waits on itself.
  mutable dispatch::Mutex mutex_;
  // GUARDED_BY lets Clang's thread safety analysis warn about code that touches the field without
  // the lock; a new field needs it for that check to cover it.
  Text platform_ GUARDED_BY(mutex_);
  Text os_version_ GUARDED_BY(mutex_);
  Text language_ GUARDED_BY(mutex_);
  Text resolution_ GUARDED_BY(mutex_);
  Text deviceid_ GUARDED_BY(mutex_);
  Text mccmnc_ GUARDED_BY(mutex_);
  Text timezone_ GUARDED_BY(mutex_);
  Text app_version_ GUARDED_BY(mutex_);
  Text sdk_version_ GUARDED_BY(mutex_);
  Text devicename_ GUARDED_BY(mutex_);
  Text modulename_ GUARDED_BY(mutex_);
  Text ifa_ GUARDED_BY(mutex_);
  Text ifv_ GUARDED_BY(mutex_);
  Text wf_ GUARDED_BY(mutex_);
  bool jailbroken_ GUARDED_BY(mutex_) = false;
  List instantEventList_ GUARDED_BY(mutex_);
  List ignoreEventList_ GUARDED_BY(mutex_);
};
