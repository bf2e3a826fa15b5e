#include "kite/KTMediaMessage.h"

#include "ui/Image.h"

KTMediaObject::~KTMediaObject() = default;

std::shared_ptr<KTMediaMessage> KTMediaMessage::message() { return std::make_shared<KTMediaMessage>(); }

void KTMediaMessage::setThumbImage(const std::shared_ptr<const ui::Image>& image) {
  if (!image) return;
  // An image that cannot be encoded leaves no thumbnail rather than a stale one.
  thumbData_ = ui::imageJPEGRepresentation(image, 0.6);
}
