// Files that other applications of the device write: apps.json and a pasteboard's
// index. Any bytes give a value or an error; what is read writes back and reads the same.
#include <cstdlib>

#include "device/InstalledApplication.h"
#include "ui/PasteboardStore.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ns::Data bytes(data, size);
  ns::Error error;
  if (auto apps = device::parseInstalledApplications(bytes, &error)) {
    auto again = device::parseInstalledApplications(device::serializeInstalledApplications(*apps));
    if (!again || *again != *apps) std::abort();
  } else if (error.code() != ns::FileReadCorruptFileError) {
    std::abort();
  }
  error = ns::Error();
  if (auto index = ui::pasteboard::parseIndex(bytes, &error)) {
    auto again = ui::pasteboard::parseIndex(ui::pasteboard::serializeIndex(*index));
    if (!again || again->items != index->items || again->changeCount != index->changeCount ||
        again->generation != index->generation || again->persistent != index->persistent) {
      std::abort();
    }
  } else if (error.code() != ns::FileReadCorruptFileError) {
    std::abort();
  }
  return 0;
}
