#pragma once

// The share service's actions: for each action number, the request path, the form fields
// (or the query of a GET) and how the request is sent, built from the SDK's state of the
// moment (application key, the item's entity key, the user id, the stored accounts, the
// comment and share being posted). Values that go into paths and queries are
// percent-escaped; a path or query value that is missing makes the job refuse to be sent
// rather than carry a placeholder.
//
// Stateless. Main thread only, as the state it reads.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ns/Value.h"
#include "share/core/VVSocialResponseEntity.h"

class VVSocialJob;

enum VVSocialAction : std::int32_t {
  VVSocialActionAddComment = 0,
  VVSocialActionLike = 1,         // parameter "like": "1" or "0"
  VVSocialActionGetComments = 2,  // "lastCommentTime"
  VVSocialActionGetBar = 3,       // "descriptor", "title"
  VVSocialActionShare = 4,        // "snsType"
  VVSocialActionMultiShare = 5,   // "snsNames"
  VVSocialActionBinding = 6,      // "displayName"
  VVSocialActionUnbinding = 7,
  VVSocialActionDeleteAuth = 8,  // "displayName"
  VVSocialActionOauth = 9,       // "displayName"; only the path is used
  VVSocialActionProfile = 10,
  VVSocialActionUserInfo = 11,       // "displayName"
  VVSocialActionFriends = 12,        // "displayName"
  VVSocialActionFollow = 13,         // "displayName", "fusid"
  VVSocialActionCustomAccount = 14,  // "customAccount"
  VVSocialActionToken = 15,          // "snsAccount"
  VVSocialActionGetAppKeys = 16,
  VVSocialActionValidateToken = 17,  // "platforms"
  VVSocialActionOpAnalytics = 18,    // "opDic"
  VVSocialActionPostAppKeys = 19,    // "appInfo"
  VVSocialActionLink = 20,           // "opDic"
};

class VVSocialJobFactory {
public:
  static VVSocialJobFactory& sharedInstance();

  // A job for the action, or null (with the log line that says so, and the reason in
  // `refusal`) while the application has set no key. An unknown action gives a job that
  // sends nothing.
  std::shared_ptr<VVSocialJob> createSocialJob(std::int32_t action, const ns::Dictionary& parameters,
                                               VVSocialResponseCompletion completion = {},
                                               std::string* refusal = nullptr) const;
  // A job with only the action number and the parameters.
  std::shared_ptr<VVSocialJob> createVirtualSocialJob(std::int32_t action, const ns::Dictionary& parameters) const;

  // The current data manager's entity key, "-1" while it has none.
  static std::string getEntityKey();

  // The form fields of a share to one platform, of a share to several, of a comment, of a
  // platform binding and of a like ("1") or its withdrawal ("0").
  ns::Dictionary getPostShareBaseDictionary(const std::string& platformName) const;
  ns::Dictionary getPostShareMultiBaseDictionary(const ns::Dictionary& parameters) const;
  ns::Dictionary getPostCommentBaseDictionary() const;
  ns::Dictionary getBindingBaseDictionary(const std::optional<std::string>& platformName) const;
  ns::Dictionary getPostLikeBaseDictionary(const std::string& like) const;

private:
  VVSocialJobFactory() = default;
};
