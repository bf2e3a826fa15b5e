#include "share/core/VVSocialCryptor.h"

#include "share/core/VVSocialOfflineParts.h"
#include "share/core/VVSocialPartSlot.h"

VVSocialCryptor::~VVSocialCryptor() = default;

std::shared_ptr<VVSocialCryptor> VVSocialCryptor::sharedInstance() {
  return VVSocialInstalledPart<VVSocialCryptor>(makeOfflineCryptor);
}

void VVSocialCryptor::setSharedInstance(std::shared_ptr<VVSocialCryptor> cryptor) {
  VVSocialPartSlot<VVSocialCryptor>() = std::move(cryptor);
}
