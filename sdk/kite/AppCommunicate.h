#pragma once

// Moves one exchanged message between the application and Kite across pasteboards. Every
// item is stored under the type "content" as a binary property list.
//
// From iOS 7 on the general pasteboard holds {<app id>: message, "old_text": the text the
// user had copied}; the message carries its file data under "fileData". Reading it empties
// the pasteboard and puts the user's text back. Before iOS 7 the persistent named
// pasteboard "kite_data" holds {<app id>: message} for every application that wrote one,
// and "kite_file" the current message's file data; a read takes only the reader's entry.
//
// Bytes that do not parse are left where they are; a parsed value that is not a dictionary
// is emptied. Main thread, as every public call of the SDK.

#include <memory>
#include <optional>
#include <string>

#include "kite/AppCommunicateData.h"
#include "ns/Data.h"
#include "ns/Value.h"

namespace ui {
class Pasteboard;
}

class AppCommunicate {
public:
  static std::string getDataPasteboardName();  // "kite_data"
  static std::string getFilePasteboardName();  // "kite_file"
  // The named pasteboards, created when missing and made persistent (null when they
  // cannot be made).
  static std::shared_ptr<ui::Pasteboard> getDataPasteboard();
  static std::shared_ptr<ui::Pasteboard> getFilePasteboard();
  static std::shared_ptr<ui::Pasteboard> getDataPasteboardForiOS7Plus();

  // Every application's entry on "kite_data", or the general pasteboard's dictionary; the
  // first leaves the pasteboard as it is, the second empties it (and puts the user's
  // text back) once it parsed.
  static std::optional<ns::Dictionary> propertyListForAllApp();
  static std::optional<ns::Dictionary> propertyListForAllAppForiOS7Plus();
  // The entry of one application, taken off the pasteboard; null when there is none.
  static ns::Value propertyListForAppID(const std::string& appID);
  static ns::Value propertyListForAppIDForiOS7Plus(const std::string& appID);

  // Write one application's message; false when it cannot be encoded or stored.
  [[nodiscard]] static bool setPropertyList(const ns::Dictionary& message, const std::string& appID);
  [[nodiscard]] static bool setPropertyListForiOS7Plus(const ns::Dictionary& message, const std::string& appID);
  // "kite_file": empty bytes when there are none; reading empties it.
  [[nodiscard]] static bool setFileData(const std::optional<ns::Data>& data, const std::string& appID);
  static ns::Data fileDataForAppID(const std::string& appID);

  // The send side: the transport of the device's system version. False for a message
  // without a dictionary and when the pasteboard cannot be written.
  [[nodiscard]] static bool setAppCommunicateData(const AppCommunicateData& message, const std::string& appID);
  [[nodiscard]] static bool setAppCommunicateDataForiOS7Plus(const AppCommunicateData& message,
                                                             const std::string& appID);
  // The receive side; null when no message for the application is there.
  static std::shared_ptr<AppCommunicateData> appCommunicateDataForAppID(const std::string& appID);
  static std::shared_ptr<AppCommunicateData> appCommunicateDataForAppIDForiOS7Plus(const std::string& appID);
};
