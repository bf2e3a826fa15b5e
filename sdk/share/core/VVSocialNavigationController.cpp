/*
 * Answers orientation queries from the shared configuration on each call, keeping no copy.
 */
#include "share/core/VVSocialNavigationController.h"

#include "share/core/VVSocialConfigInternal.h"

unsigned VVSocialNavigationController::supportedInterfaceOrientations() const {
  return static_cast<unsigned>(VVSocialConfigInternal::shareInstance().socialInterfaceOrientations());
}
