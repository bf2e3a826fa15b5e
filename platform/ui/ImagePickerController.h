#pragma once

// The photo picker: a navigation controller showing the device's photo album (PhotoAlbum.h,
// the only photo library this device has) as a grid of thumbnails under the title "Photos"
// with a "Cancel" button, both in the application's language (SystemText.h). A tap on a thumbnail tells the delegate
// the picked picture (info: the original image, the media type "public.image" and the photo's file URL); the Cancel
// button tells it the user cancelled. The picker does not dismiss itself: its delegate does, as on the platform. There
// is no camera (its source type is unavailable). Main thread only.

#include <memory>
#include <string>
#include <vector>

#include "ns/Value.h"
#include "ui/NavigationController.h"

namespace ui {

enum class ImagePickerControllerSourceType { PhotoLibrary = 0, Camera = 1, SavedPhotosAlbum = 2 };

inline constexpr const char* ImagePickerControllerOriginalImage = "UIImagePickerControllerOriginalImage";
inline constexpr const char* ImagePickerControllerMediaType = "UIImagePickerControllerMediaType";
inline constexpr const char* ImagePickerControllerReferenceURL = "UIImagePickerControllerReferenceURL";

class ImagePickerController;

class ImagePickerControllerDelegate {
public:
  virtual ~ImagePickerControllerDelegate() = default;
  virtual void imagePickerControllerDidFinishPickingMediaWithInfo(ImagePickerController&, const ns::Value& info) {}
  virtual void imagePickerControllerDidCancel(ImagePickerController&) {}
};

class ImagePickerController : public NavigationController {
public:
  ImagePickerController();
  ~ImagePickerController() override;

  // The photo library and the saved-photos album are there; the camera is not.
  static bool isSourceTypeAvailable(ImagePickerControllerSourceType type);
  ImagePickerControllerSourceType sourceType() const { return sourceType_; }
  void setSourceType(ImagePickerControllerSourceType type) { sourceType_ = type; }
  bool allowsEditing() const { return allowsEditing_; }
  void setAllowsEditing(bool allows) { allowsEditing_ = allows; }
  // Held weakly.
  void setPickerDelegate(std::weak_ptr<ImagePickerControllerDelegate> delegate) { delegate_ = std::move(delegate); }
  std::shared_ptr<ImagePickerControllerDelegate> pickerDelegate() const { return delegate_.lock(); }

  // The album's photos the grid shows, oldest first (their file paths).
  std::vector<std::string> photoPaths() const;
  // As a tap on the thumbnail of photo `index`; false when there is no such readable photo.
  [[nodiscard]] bool pickPhotoAtIndex(std::size_t index);
  // As a tap on Cancel.
  void cancel();

  bool accessibilityPerformEscape() override {
    cancel();
    return true;
  }
  std::string className() const override { return "UIImagePickerController"; }

private:
  explicit ImagePickerController(const std::shared_ptr<ViewController>& album);
  std::shared_ptr<ViewController> album_;
  ImagePickerControllerSourceType sourceType_ = ImagePickerControllerSourceType::PhotoLibrary;
  bool allowsEditing_ = false;
  std::weak_ptr<ImagePickerControllerDelegate> delegate_;
};

}  // namespace ui
