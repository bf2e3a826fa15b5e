/*
 * Shows the album's pictures as a grid inside a navigation controller and reports a pick or a
 * cancel to a weakly held delegate. The grid asks the picker for its paths whenever it is about to
 * appear. A tap sends an index back to the picker, which lists the album again, loads that picture
 * and hands it on. The picker owns the grid, and the grid points back with a raw pointer that the
 * picker sets on construction and clears on destruction.
 */
#include "ui/ImagePickerController.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "device/SharedFile.h"
#include "ns/URL.h"
#include "ui/Button.h"
#include "ui/Label.h"
#include "ui/PhotoAlbum.h"
#include "ui/ScrollView.h"
#include "ui/SystemText.h"

namespace ui {

namespace {

constexpr int kColumns = 4;
constexpr double kGap = 2;

// The grid of the album's thumbnails.
class AlbumController : public ViewController {
public:
  AlbumController() {
    setTitle(localizedSystemText(SystemText::Photos));
    // picker_ is read when the button is tapped, not here: it is still null now, as the picker
    // attaches itself only after this object is built.
    auto cancel = std::make_shared<BarButtonItem>(localizedSystemText(SystemText::Cancel), BarButtonItemStyle::Plain,
                                                  [this](BarButtonItem&) {
                                                    if (picker_) picker_->cancel();
                                                  });
    navigationItem().setRightBarButtonItem(cancel);
  }
  void attach(ImagePickerController* picker) { picker_ = picker; }

  void loadView() override {
    auto scroll = std::make_shared<ScrollView>(Rect(0, 0, 375, 667));
    scroll->setBackgroundColor(Color::whiteColor());
    scroll->setAutoresizingMask(ViewAutoresizingFlexibleWidth | ViewAutoresizingFlexibleHeight);
    scroll->setAlwaysBounceVertical(true);
    // An empty album says so rather than showing a blank page.
    empty_ = std::make_shared<Label>(Rect(0, 200, 375, 30));
    empty_->setText(localizedSystemText(SystemText::NoPhotos));
    empty_->setTextAlignment(TextAlignment::Center);
    empty_->setTextColor(Color::grayColor());
    empty_->setFont(Font::systemFontOfSize(20));
    empty_->setAutoresizingMask(ViewAutoresizingFlexibleWidth);
    empty_->setHidden(true);
    scroll->addSubview(empty_);
    setView(scroll);
  }

  void viewWillAppear(bool) override { fill(); }

private:
  void fill() {
    // The cast relies on loadView, which sets a ScrollView as the view and also makes empty_.
    auto scroll = std::static_pointer_cast<ScrollView>(view());
    // Walks a copy so that removing views can't disturb the loop. Only buttons go, so the
    // empty-album label survives each refill.
    for (const auto& v : std::vector<ViewPtr>(scroll->subviews()))
      if (std::dynamic_pointer_cast<Button>(v)) v->removeFromSuperview();
    if (!picker_) return;
    const auto paths = picker_->photoPaths();
    empty_->setHidden(!paths.empty());
    const double width = scroll->bounds().width();
    // Four thumbnails share the row with three gaps: a width of 375 gives (375 - 6) / 4 = 92.25
    // points a side.
    const double side = (width - kGap * (kColumns - 1)) / kColumns;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      // Photo 5 falls in column 1 of row 1, so with 92.25-point sides both its offsets are 94.25.
      auto thumb =
          std::make_shared<Button>(Rect((i % kColumns) * (side + kGap), (i / kColumns) * (side + kGap), side, side));
      thumb->setBackgroundImage(Image::imageWithContentsOfSharedFile(paths[i]), ControlStateNormal);
      thumb->setBackgroundColor(Color::lightGrayColor());
      thumb->setTag(static_cast<long>(i));
      thumb->addAction(
          [this, i](Control&, const Event*) {
            if (picker_) (void)picker_->pickPhotoAtIndex(i);  // a photo the sheet shows, so one there is
          },
          ControlEventTouchUpInside);
      scroll->addSubview(thumb);
    }
    // Rounds up so that a part-filled last row counts: 5 photos give (5 + 3) / 4 = 2 rows, and
    // none give 0.
    const std::size_t rows = (paths.size() + kColumns - 1) / kColumns;
    scroll->setContentSize(Size{width, rows * (side + kGap)});
  }

  ImagePickerController* picker_ = nullptr;  // detaches itself when it goes
  std::shared_ptr<Label> empty_;
};

// Goes by the extension alone. Lower-casing lets ".JPG" match, and the unsigned char parameter
// keeps bytes above 127 within the range tolower accepts.
bool isPicture(const std::filesystem::path& p) {
  std::string ext = p.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".gif" || ext == ".tif" || ext == ".tiff" ||
         ext == ".bmp";
}

}  // namespace

// The grid is made first because the base class and album_ must be given the same object.
ImagePickerController::ImagePickerController() : ImagePickerController(std::make_shared<AlbumController>()) {}

ImagePickerController::ImagePickerController(const std::shared_ptr<ViewController>& album)
    : NavigationController(album), album_(album) {
  // The cast holds because the public constructor, which passes an AlbumController, is the one
  // user of this private one.
  static_cast<AlbumController&>(*album_).attach(this);
}

// Something else may still hold the grid after the picker has gone; a later tap or refill then
// finds null and stops.
ImagePickerController::~ImagePickerController() { static_cast<AlbumController&>(*album_).attach(nullptr); }

bool ImagePickerController::isSourceTypeAvailable(ImagePickerControllerSourceType type) {
  return type != ImagePickerControllerSourceType::Camera;
}

std::vector<std::string> ImagePickerController::photoPaths() const {
  std::vector<std::string> out;
  // A folder that can't be opened is reported through ec and gives an end iterator, so the list
  // comes back empty.
  std::error_code ec;
  // Other applications add to the album too: a link (which could lead out of the album) and
  // a file too large to read are not offered.
  for (const auto& entry : std::filesystem::directory_iterator(PhotoAlbum::albumPath(), ec)) {
    std::error_code entryError;
    // Describes the entry itself, not what it points to, so a link fails the regular-file test
    // even when its target is a picture.
    const auto status = entry.symlink_status(entryError);
    if (entryError || !std::filesystem::is_regular_file(status) || !isPicture(entry.path())) continue;
    const auto length = entry.file_size(entryError);
    if (!entryError && length <= device::kSharedFileMaxLength) out.push_back(entry.path().string());
  }
  // The album names photos in the order they were saved.
  std::sort(out.begin(), out.end());
  return out;
}

bool ImagePickerController::pickPhotoAtIndex(std::size_t index) {
  // The index counts in the album as it is at this call.
  const auto paths = photoPaths();
  if (index >= paths.size()) return false;
  auto image = Image::imageWithContentsOfSharedFile(paths[index]);
  if (!image) return false;
  // Holds the picker through the delegate call, since a delegate that dismisses it may drop the
  // last other reference.
  auto keep = self();
  ns::Value info = ns::Value::dictionary();
  info.set(ImagePickerControllerOriginalImage, ns::Value(std::const_pointer_cast<Image>(image)));
  info.set(ImagePickerControllerMediaType, ns::Value("public.image"));
  info.set(ImagePickerControllerReferenceURL, ns::Value(ns::URL::fileURLWithPath(paths[index]).absoluteString()));
  if (auto d = pickerDelegate()) d->imagePickerControllerDidFinishPickingMediaWithInfo(*this, info);
  // True means the photo was read, even when the delegate has gone and nobody was told.
  return true;
}

void ImagePickerController::cancel() {
  auto keep = self();
  if (auto d = pickerDelegate()) d->imagePickerControllerDidCancel(*this);
}

}  // namespace ui
