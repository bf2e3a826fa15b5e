#pragma once

// Loopback stand-ins of the application's content server and of its restricted-mode host.
//
// The content server answers "/kavo/index.php?m=&c=&a=" for every action the shell sends,
// in the letter case each action is sent with (another case answers 404): test (the
// template catalogue, each item with its "category"), mycollect, getUserInfo, hot (GET),
// search, contribute (multipart, parsed), editUser, Version, collect, and start_qx, for
// which it renders the posted text on the template's background with Cairo into a real
// JPEG and answers that picture's address. A picture's address is named by a digest of its
// bytes ("/made/<40 hex digits>.jpg"), so an address never stands for another picture, as a
// real server's do not, across restarts included. Replies are JSON with "status", "data"
// and, for contribute, "message".
//
// With a state folder the server is the same server after a restart: the user name, the
// favourites and the pictures are kept there ("state.json", "made/"), each change written at
// once (contributions are kept in memory only). A state file that cannot be read stops
// the construction with an exception and is left as it is.
//
// The restricted-mode host answers "/apple.json" with a small JSON object.
//
// Thread-safety: as HTTPPeer; the state is guarded.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/Mutex.h"
#include "testkit/HTTPPeer.h"

namespace testkit {

class ContentServerPeer {
public:
  // Told one line for each change the server makes (a name, a favourite, a contribution, a
  // picture), on the request's thread.
  using ChangeLog = std::function<void(const std::string&)>;

  // Throws std::runtime_error when the state folder holds a state file it cannot read.
  explicit ContentServerPeer(HTTPPeer::Options options = {}, std::string stateDirectory = {}, ChangeLog log = {});

  HTTPPeer& peer() { return peer_; }
  // The site address, without a trailing "/".
  std::string siteAddress() const;

  // An upload the contribute action received.
  struct Contribution {
    std::string connect, description, mime;
    std::string fileName, contentType, image;
  };
  std::vector<Contribution> contributions() const;
  std::vector<std::string> collected() const;
  std::string userName() const;
  // The number of pictures made by this server since it started, and their addresses.
  std::size_t madeCount() const;
  std::vector<std::string> madeAddresses() const;
  // The version the Version action announces (default "1.0.1").
  void setVersion(std::string version);
  // While set, the editUser action refuses every name (status 0) and keeps the one it has;
  // a non-empty `message` goes with the refusal as its "message".
  void setNameRefusal(std::optional<std::string> message);
  // Whether the editUser action's answer to a name it takes carries its "status" (default yes).
  void setNameReplyCarriesStatus(bool carries);

  // A JPEG of `width` x `height` with the title and the two lines drawn on the template
  // background of `templateId`.
  static std::string renderPicture(const std::string& title, const std::string& line1, const std::string& line2,
                                   int templateId, int width = 600, int height = 600);

private:
  Reply answer(const RecordedRequest& request);
  Reply picture(const RecordedRequest& request);
  void load();
  void save() REQUIRES(mutex_);

  HTTPPeer peer_;
  const std::string stateDirectory_;
  const ChangeLog log_;
  mutable dispatch::Mutex mutex_;
  std::vector<Contribution> contributions_ GUARDED_BY(mutex_);
  std::vector<std::string> collected_ GUARDED_BY(mutex_);
  std::string userName_ GUARDED_BY(mutex_) = "小明";
  std::optional<std::string> nameRefusal_ GUARDED_BY(mutex_);
  bool nameReplyCarriesStatus_ GUARDED_BY(mutex_) = true;
  // Pictures by their file name, for a server without a state folder (one with a state
  // folder reads them from there).
  std::map<std::string, std::string> pictures_ GUARDED_BY(mutex_);
  std::vector<std::string> made_ GUARDED_BY(mutex_);
  std::string version_ GUARDED_BY(mutex_) = "1.0.1";
};

// The restricted-mode host: "/apple.json" answers {"status":1}.
class RestrictedHostPeer {
public:
  explicit RestrictedHostPeer(HTTPPeer::Options options = {});
  HTTPPeer& peer() { return peer_; }
  std::string siteAddress() const;

private:
  HTTPPeer peer_;
};

}  // namespace testkit
