#pragma once

// The native operations pages ask for through the bridge class "Test": opening pages,
// generating a picture on the content server, saving and sharing pictures, the picture
// cache, the list state the delegate keeps, contributions, the photo picker, the user name,
// the update check and favourites. One instance serves one call; the closures of the
// requests it starts keep it until they have run. Main thread only.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "ns/URL.h"
#include "shell/JSBridge.h"
#include "ui/ImagePickerController.h"

// The common base of bridge classes.
class BaseExtendJS : public JSBridge {};

class Test : public BaseExtendJS, public std::enable_shared_from_this<Test> {
public:
  using Param = std::shared_ptr<ExtendJSParam>;

  // Registers this class under the name "Test".
  static void registerClass();

  [[nodiscard]] bool performOperation(const std::string& operation, const Param& param) override;

  void open(const Param& param);
  void openNewWindow(const Param& param);
  void post(const Param& param);
  void save(const Param& param);
  void share(const Param& param);
  void show_loading(const Param& param);
  void hide_loading(const Param& param);
  void search(const Param& param);
  void cache(const Param& param);
  void clearCache(const Param& param);
  void setListClickIdx(const Param& param);
  void setListClickIdx2(const Param& param);
  void setIds(const Param& param);
  void patchSCStyls_ios(const Param& param);
  void contribute(const Param& param);
  void open_photos(const Param& param);
  void edit_userName(const Param& param);
  void checkVersion(const Param& param);
  void keep(const Param& param);
  // Presents the image viewer for the body's "imgUrl".
  void scan_image(const Param& param);

  std::string GetUUID() const;

  // The text cache: shows for a disk cache of `bytes` ("5.0M" for 5242880).
  static std::string cacheText(std::int64_t bytes);

  const std::shared_ptr<ui::ImagePickerController>& picker() const { return picker_; }

private:
  // Looks the picture up in the shared cache, else downloads it under a HUD (with `hudText`)
  // and stores it there; `done` gets the picture, or the failure alert is shown.
  void withPicture(const Param& param, const ns::URL& url, const std::string& hudText,
                   std::function<void(const ui::ImagePtr&)> done);

  std::shared_ptr<ui::ImagePickerController> picker_;
};
