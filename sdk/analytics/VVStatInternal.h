#pragma once

// The analytics record store and the handler of every work event. On the main thread it
// stamps records with the current session id, keeps them in four arrays (session ends,
// events, attribute events, crash records), pairs the begin and end of timed events and
// page views, enforces the limit of 5000 events per 8 hours, writes the arrays to its
// cache file when a session ends and reads them back when the next one begins, builds the
// crash record, and, when the scheduler decides to send, has the envelope builder turn the
// records into an envelope file, tidies the envelope folder and starts the upload.
//
// The cache file is kept until a newer one replaces it atomically: a session begin merges
// it into memory without deleting it, and every later write (a session end, an envelope
// taking the records away) replaces it with what memory holds. So a killed process loses
// nothing that was saved, and nothing saved is loaded twice. The file is untrusted input:
// a damaged file or part is reported, kept aside as "<name>.damaged", and the rest loads.
//
// Every record the store accepts and every page view also goes to the process's journal
// (VVStatJournal) at once; when the records leave memory (saved, packed, dropped) the
// journal starts a new generation without them. The cache file names, under "journal", the
// journal generation whose records it holds, so that a later launch recovering that journal
// does not add them twice.
//
// Threading: every instance operation runs on the main thread (DCHECKed). The class
// operations and the wrapper and image-information setters may be called from any thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/VVANRecords.h"
#include "analytics/VVWorkDispatch.h"
#include "dispatch/Mutex.h"
#include "ns/Data.h"
#include "ns/Notification.h"
#include "ns/NotificationCenter.h"
#include "ns/Operation.h"
#include "ns/OperationQueue.h"
#include "ns/Value.h"

class VVStatInternal {
public:
  // Where a record goes (arrayWithEventType).
  enum class Container { None, Temporary, Terminates, Events, Errors, Ekv };

  // What the rest of the SDK plugs in. Each is called on the main thread, except the
  // imprint reader and the crash-handler installer (any thread).
  struct Services {
    // The stored imprint's value for a key; null when absent.
    std::function<ns::Value(const std::string& key)> imprintValue;
    // Installs the crash handlers.
    std::function<void()> installCrashHandlers;
    // Builds the log entry from the store and writes one envelope file; the envelope's
    // bytes, or nullopt when nothing was written (the records then stay).
    std::function<std::optional<ns::Data>()> makeEnvelopeData;
    // The upload operation for a list of envelope files, oldest first; it clears the
    // scheduler's jobRunning when it ends.
    std::function<std::shared_ptr<ns::Operation>(std::vector<std::string> envelopeFilePaths)> makeWorker;
  };

  static VVStatInternal& sharedInstance();
  static void setServices(Services services);
  // Whether setServices has been called: before that, the SDK has not started.
  static bool servicesInstalled();

  static ns::Value imprintValueWithKey(const std::string& key);
  static void installUncaughtExceptionHandler();
  // Registers or removes the store as observer of "VVStatCrashCatch"; a crash is recorded
  // exactly while it is registered.
  static void setCrashObserverRegistered(bool registered);
  // The main image's information; an empty dictionary is ignored.
  static void setErrorSupportInfo(const ns::Dictionary& info);

  void workEvent(const VVDispatchEvent& event);

  void stopSession(double duration);
  void saveAndCleanCache();
  void removeCacheData();
  bool hasJob() const;
  bool checkEventLimit();
  void generateEnvelopeFile();
  void beginPerformJob();
  // Keeps the files above 10 and below 262144 bytes and younger than 1209601 s (deleting
  // the others), oldest first.
  void validateEnvelopeFiles(std::vector<std::string>& paths);
  Container arrayWithEventType(int type) const;
  void addEvent(const std::shared_ptr<VVANBaseEvent>& record, Container container);
  void setEventSessionID(VVANBaseEvent& record) const;
  void eventBegin(const std::shared_ptr<VVANEvent>& record);
  void eventEnd(const std::shared_ptr<VVANEvent>& record);
  void ekvBegin(const std::shared_ptr<VVANEkv>& record);
  void ekvEnd(const std::shared_ptr<VVANEkv>& record);
  void loadCacheFromTempContainer();
  void loadCache();
  // False when the records could not be written (they then stay in memory).
  [[nodiscard]] bool archiveCacheToFile();
  // The "body" dictionary of the cache file: one keyed archive per non-empty array;
  // nullopt when a record cannot be archived.
  std::optional<ns::Dictionary> archiveObjects() const;
  // Appends the records of a "body" dictionary (all four kinds, no version rule).
  void unarchiveObjects(const ns::Dictionary& body);

  // What a cache file holds, and what of it was damaged (each damaged part is skipped).
  struct CacheContents {
    std::vector<std::shared_ptr<VVANTerminate>> terminates;
    std::vector<std::shared_ptr<VVANEvent>> events;
    std::vector<std::shared_ptr<VVANEkv>> ekv;
    std::vector<std::shared_ptr<VVANError>> errors;
    std::vector<std::string> damaged;
    // The journal generation these records came from ("" for none).
    std::string journal;
  };
  // Reads a cache file's bytes; never throws, any thread.
  static CacheContents decodeCacheFile(const ns::Data& bytes);
  static CacheContents decodeCacheBody(const ns::Dictionary& body);
  // The "body" dictionary for the records (one keyed archive per non-empty kind), and the
  // whole file; nullopt when a record cannot be archived. Any thread.
  // The archives as data, or (laidOutInFile) as archives that the file's writer lays out.
  static std::optional<ns::Dictionary> encodeCacheBody(const CacheContents& contents, bool laidOutInFile);
  static std::optional<ns::Data> encodeCacheFile(const CacheContents& contents);
  // The notification's object is the exception (ns::Exception): its reason, its user
  // information's "UncaughtExceptionHandlerAddressesKey" and, as its call stack, the text
  // array under "UncaughtExceptionHandlerSymbolsKey". A crash replayed from an earlier
  // process ("UncaughtExceptionHandlerReplayedKey" true) is recorded and saved without
  // ending this process's session.
  void saveCrashInfo(const ns::Notification& notification);
  void error(const std::optional<std::string>& text);
  // The crash record for the text, when crash reporting is on and the image is known.
  bool appendCrashRecord(const std::string& text);
  // A crash record's text: "%@\n%@\n(%@" of the reason, the addresses (nil prints as the
  // platform prints it) and the stack, one "\n\t%@" per frame inside "(" and "\n)".
  static std::string crashText(const std::string& reason, const ns::Value& addresses, const ns::Value& frames);
  // Its context: the text and the main image's build id, CPU, text and header addresses.
  static std::string crashContext(const std::string& text, const ns::Dictionary& imageInfo);

  // Recovery of a journal that an ended process left (main thread). The cache file's
  // "journal" token as merged into memory: the journal generation whose records it holds, or
  // absorbedAllToken(t) once a recovery also took that journal's crash.
  std::string absorbedJournal();
  static std::string absorbedAllToken(const std::string& token) { return token + "#all"; }
  // Adds the records to memory and writes the cache file naming the journal as absorbed;
  // crash records stay only when `version` (the crashed process's) is the current one, and
  // "VVAppVersion" becomes it. False, with memory as it was, when the file cannot be written.
  [[nodiscard]] bool absorbRecovered(CacheContents records, const std::optional<std::string>& version,
                                     const std::string& token);
  void removeSessions() { terminates_.clear(); }
  void removeInstanceMsgs();
  void buildDummySession();

  // Forgets every record, pending begin and page in memory, and that the cache file was
  // merged (for a process that moves to another device, and for tests).
  void reset();

  const std::vector<std::shared_ptr<VVANTerminate>>& terminates() const { return terminates_; }
  const std::vector<std::shared_ptr<VVANEvent>>& events() const { return events_; }
  const std::vector<std::shared_ptr<VVANEkv>>& ekv() const { return ekv_; }
  const std::vector<std::shared_ptr<VVANError>>& errors() const { return errors_; }
  const std::vector<std::shared_ptr<VVANBaseEvent>>& tmpContainer() const { return tmpContainer_; }
  const ns::Array& pageItems() const { return pageItems_; }
  const ns::Dictionary& pageItemsHash() const { return pageItemsHash_; }
  std::size_t pendingEventBegins(const std::string& key) const;
  std::size_t pendingEkvBegins(const std::string& key) const;

  std::string sessionID() const;
  void setSessionID(std::string sessionID);
  std::optional<std::string> wrapperType() const;
  void setWrapperType(std::string type);
  std::optional<std::string> wrapperVersion() const;
  void setWrapperVersion(std::string version);
  ns::Dictionary errorSupportInfo() const;

  const std::shared_ptr<ns::OperationQueue>& sendLogQueue() const { return sendLogQueue_; }

private:
  VVStatInternal();

  void handleProfileChange(const VVDispatchEvent& event);
  void splitSession();
  // Reads the cache file into memory (once until memory is written back).
  void loadCacheFile();
  // Makes the cache file hold exactly what memory holds, naming the journal generation it
  // absorbed (this process's current one unless given); false (the file unchanged) when that
  // cannot be written.
  [[nodiscard]] bool writeCacheFile(const std::optional<std::string>& journal = std::nullopt);
  // Records a record that entered memory in the journal.
  static void journalAccepted(const std::shared_ptr<VVANBaseEvent>& record);
  CacheContents contents() const;
  void setAside(const std::string& path, const std::string& reason) const;

  std::shared_ptr<ns::OperationQueue> sendLogQueue_;
  // Main thread only.
  std::vector<std::shared_ptr<VVANTerminate>> terminates_;
  std::vector<std::shared_ptr<VVANEvent>> events_;
  std::vector<std::shared_ptr<VVANEkv>> ekv_;
  std::vector<std::shared_ptr<VVANError>> errors_;
  std::vector<std::shared_ptr<VVANBaseEvent>> tmpContainer_;
  std::map<std::string, std::vector<std::shared_ptr<VVANEvent>>> eventBeginTimes_;
  std::map<std::string, std::vector<std::shared_ptr<VVANEkv>>> ekvBeginTimes_;
  ns::Array pageItems_;
  ns::Dictionary pageItemsHash_;
  // The cache file's records are in memory; a write may replace the file.
  bool cacheMerged_ = false;
  // The cache file's "journal" token as last merged or written.
  std::string absorbedJournal_;

  mutable dispatch::Mutex mutex_;
  std::string sessionID_ GUARDED_BY(mutex_);
  std::optional<std::string> wrapperType_ GUARDED_BY(mutex_);
  std::optional<std::string> wrapperVersion_ GUARDED_BY(mutex_);
  ns::Dictionary errorSupportInfo_ GUARDED_BY(mutex_);
  std::shared_ptr<ns::NotificationObserver> crashObserver_ GUARDED_BY(mutex_);
};
