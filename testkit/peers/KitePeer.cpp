/*
 * Plays the receiving end of a share or an authorisation. A URL opened on the peer goes to
 * receive(), which splits it, takes any message off the pasteboard, lets check() judge a request,
 * writes the reply and opens a URL back on the caller. The transport is chosen anew for each URL
 * from the device's system version, and a reply uses the one its request came on. The results
 * gather in one Exchange, which is recorded and shown to the observer at the end.
 */
#include "testkit/peers/KitePeer.h"

#include <initializer_list>
#include <utility>

#include "device/Device.h"
#include "ns/Locale.h"
#include "ns/PropertyList.h"
#include "ns/RunLoop.h"
#include "ns/StringUtils.h"
#include "ui/Image.h"
#include "ui/Pasteboard.h"

namespace testkit {

namespace {

constexpr const char* kType = "content";

bool beforeSystem7() { return ns::doubleValue(device::Device::current()->profile().systemVersion) <= 6.9; }

// No bytes, an unreadable property list and a root that is no dictionary all give nullopt, so
// callers see one case: nothing there. The result is a copy; a change reaches the pasteboard only
// through writeDictionary().
std::optional<ns::Dictionary> dictionaryOn(const ui::Pasteboard& pasteboard) {
  auto bytes = pasteboard.dataForPasteboardType(kType);
  auto value = bytes ? ns::PropertyList::read(*bytes) : std::nullopt;
  if (!value || !value->isDictionary()) return std::nullopt;
  return *value->getDictionary();
}

bool writeDictionary(ui::Pasteboard& pasteboard, const ns::Dictionary& dictionary) {
  auto bytes = ns::PropertyList::write(ns::Value(dictionary), ns::PropertyList::BinaryFormat_v1_0);
  return bytes && pasteboard.setData(*bytes, kType);
}

std::shared_ptr<ui::Pasteboard> named(const char* name) {
  auto pasteboard = ui::Pasteboard::pasteboardWithName(name, true);
  if (pasteboard) pasteboard->setPersistent(true);
  return pasteboard;
}

// A text value within [minimum, maximum] UTF-16 units; "" when it is, else the broken rule.
std::string textRule(const ns::Value& message, const char* key, std::size_t minimum, std::size_t maximum,
                     bool required = false) {
  const ns::Value* value = message.find(key);
  if (!value) return required ? std::string(key) + " is missing" : "";
  if (!value->isString()) return std::string(key) + " is not a text";
  const std::size_t length = ns::utf16Length(*value->getString());
  if (length < minimum || length > maximum) {
    return std::string(key) + " has " + std::to_string(length) + " characters, not " + std::to_string(minimum) +
           " to " + std::to_string(maximum);
  }
  return "";
}

std::string bytesRule(const ns::Value& message, const char* key, std::size_t maximum) {
  const ns::Value* value = message.find(key);
  if (!value) return "";
  if (!value->isData()) return std::string(key) + " is not bytes";
  if (value->getData()->length() > maximum) {
    return std::string(key) + " has " + std::to_string(value->getData()->length()) + " bytes, over " +
           std::to_string(maximum);
  }
  return "";
}

}  // namespace

KitePeer::KitePeer(std::vector<std::string> launchArguments)
    : application_(kBundleIdentifier, {"kite"}, "Kite", std::move(launchArguments)) {
  // Set in the body, once answer_, exchanges_ and the other members declared after application_
  // exist, since receive() uses them.
  application_.setURLHandler([this](const PeerApplication::ReceivedURL& received) { receive(received.url); });
}

bool KitePeer::waitForExchanges(std::size_t count, std::chrono::steady_clock::duration timeout) {
  // The count covers all exchanges recorded since construction: after two, waiting for the next
  // one takes a count of 3.
  auto exchanges = exchanges_;
  return ns::RunLoop::main().runUntil([exchanges, count] { return exchanges->size() >= count; }, timeout);
}

std::string KitePeer::check(const ns::Value& message, const std::optional<ns::Data>& fileData) {
  if (!message.isDictionary()) return "the message is not a dictionary";
  const std::string command = message["command"].stringOr("");
  if (command != "1010" && command != "1020") return "command \"" + command + "\" is not a share";
  for (auto [key, expected] : {std::pair{"result", "1"}, std::pair{"returnFromApp", "0"}}) {
    if (message[key].stringOr("") != expected) return std::string(key) + " is not \"" + expected + "\"";
  }
  if (!message["sdkver"].isString()) return "sdkver is missing";
  if (const ns::Value* scene = message.find("scene")) {
    const std::string text = scene->stringOr("");
    if (text != "0" && text != "1" && text != "2") return "scene \"" + text + "\" is no scene";
  }
  // A 1020 message is settled by its title alone, which must be there and not empty; the media
  // rules below are for 1010.
  if (command == "1020") return textRule(message, "title", 1, 10240, true);
  const std::string type = message["objectType"].stringOr("");
  if (type.size() != 1 || type[0] < '2' || type[0] > '8') return "objectType \"" + type + "\" cannot be shared";
  // All these rules are evaluated when the list is built, and the first broken one in list order
  // is returned. A title of 513 units with a thumbnail of 40000 bytes is therefore reported for
  // its title.
  for (std::string rule : {textRule(message, "title", 0, 512), textRule(message, "description", 0, 1024),
                           bytesRule(message, "thumbData", 32768), textRule(message, "mediaTagName", 0, 64),
                           textRule(message, "messageExt", 0, 2048), textRule(message, "messageAction", 0, 2048),
                           textRule(message, "mediaUrl", 0, 10240), textRule(message, "mediaLowBandUrl", 0, 10240),
                           textRule(message, "mediaDataUrl", 0, 10240),
                           textRule(message, "mediaLowBandDataUrl", 0, 10240), textRule(message, "extInfo", 0, 2048),
                           textRule(message, "fileExt", 0, 64), bytesRule(message, "fileData", 10485760)}) {
    if (!rule.empty()) return rule;
  }
  if (const ns::Data* thumb = message["thumbData"].getData(); thumb && !ui::Image::imageWithData(*thumb)) {
    return "thumbData is no image";
  }
  // A file from the separate pasteboard is not in the message, so bytesRule() above has not seen
  // it. The limit is 10 * 1024 * 1024 bytes, itself allowed.
  if (fileData && fileData->length() > 10485760) return "the file has " + std::to_string(fileData->length()) + " bytes";
  // For the message's own keys, being present is enough, even with an empty value; a file beside
  // the message must have bytes.
  if (!message.contains("mediaUrl") && !message.contains("extInfo") && !message.contains("fileData") &&
      !(fileData && !fileData->empty())) {
    return "nothing to share";
  }
  return "";
}

void KitePeer::receive(const std::string& url) {
  Exchange exchange;
  exchange.url = url;
  constexpr std::string_view prefix = "kite://app/";
  if (ns::hasPrefix(url, prefix)) {
    std::string rest = url.substr(prefix.size());
    const auto slash = rest.find('/');
    exchange.appID = rest.substr(0, slash);
    if (slash != std::string::npos) {
      rest = rest.substr(slash + 1);
      exchange.operation = rest.substr(0, rest.find_first_of("/?"));
    }
  }
  const bool message = exchange.operation == "sendreq" || exchange.operation == "sendresp";
  const bool old = beforeSystem7();
  std::optional<std::string> userText;
  if (message && !exchange.appID.empty()) {
    if (old) {
      // Only this application's entry is taken; other applications' messages stay.
      auto data = named("kite_data");
      if (auto all = data ? dictionaryOn(*data) : std::nullopt) {
        if (const ns::Value* entry = all->find(exchange.appID)) {
          // Copied before the removal, because entry points into all.
          exchange.message = *entry;
          all->remove(exchange.appID);
          writeDictionary(*data, *all);
        }
      }
      if (auto file = named("kite_file")) {
        auto bytes = file->dataForPasteboardType(kType);
        // An empty store means no file, since that is how each read leaves it.
        if (bytes && !bytes->empty()) exchange.fileData = bytes;
        (void)file->setData(ns::Data(), kType);  // a store left full shows in the SDK's next read
      }
    } else {
      auto general = ui::Pasteboard::generalPasteboard();
      // A general pasteboard holding something other than such a dictionary is left as it is, and
      // the message stays null. Otherwise the whole store is emptied, and the user's text survives
      // only in userText.
      if (auto all = dictionaryOn(*general)) {
        exchange.message = (*all)[exchange.appID];
        if (const std::string* text = (*all)["old_text"].getString()) userText = *text;
        (void)general->setData(ns::Data(), kType);  // as above
      }
      if (const ns::Data* file = exchange.message["fileData"].getData()) exchange.fileData = *file;
    }
  }
  if (exchange.operation == "sendreq") {
    // The scripted answer counts only for an accepted message. With answer_ at -2 and a
    // description of 1025 units, the refusal names the description and the result is -1.
    exchange.refusal =
        exchange.message.isNull() ? "no message for " + exchange.appID : check(exchange.message, exchange.fileData);
    const std::int32_t code = exchange.refusal.empty() ? answer_ : kFailure;
    ns::Dictionary reply{{"command", "2010"},
                         {"result", std::to_string(code)},
                         {"returnFromApp", "0"},
                         {"sdkver", "1.6.3"},
                         {"language", ns::Locale::currentLocale()->languageCode()},
                         {"country", ns::Locale::currentLocale()->countryCode()}};
    std::shared_ptr<ui::Pasteboard> transport = old ? named("kite_data") : ui::Pasteboard::generalPasteboard();
    if (replyBytes_) {
      (void)transport->setData(*replyBytes_, kType);  // an unwritten reply is what the SDK sees missing
    } else if (old) {
      // Read again so that other applications' entries stay beside the reply; an empty or
      // unreadable store starts a new dictionary.
      ns::Dictionary all = dictionaryOn(*transport).value_or(ns::Dictionary());
      all.set(exchange.appID, ns::Value(std::move(reply)));
      writeDictionary(*transport, all);
    } else {
      ns::Dictionary all{{exchange.appID, ns::Value(std::move(reply))}};
      if (userText) all.set("old_text", *userText);
      writeDictionary(*transport, all);
    }
    exchange.answered = code;
    // Opened after the write: this URL is the caller's signal to read the reply, which must be on
    // the pasteboard by then.
    application_.openURL(exchange.appID + "://platformId=kite");
  } else if (exchange.operation == "auth" && !exchange.appID.empty()) {
    // Kite answers an authorisation in the reply URL's query: a code when the user agreed,
    // "authdeny" when they refused, none on a failure.
    std::string state;
    const auto query = url.find('?');
    for (const std::string& piece :
         ns::componentsSeparatedByString(query == std::string::npos ? "" : url.substr(query + 1), "&")) {
      // The state goes back exactly as it came, with no percent-decoding, so it needs no encoding
      // in the reply. If it is given twice, the last one counts.
      if (ns::hasPrefix(piece, "state=")) state = piece.substr(6);
    }
    std::string reply = exchange.appID + "://oauth";
    if (answer_ == kSuccess) {
      reply += "?code=" + std::string(kAuthCode) + "&state=" + state;
    } else if (answer_ == kCancel || answer_ == kDenied) {
      reply += "?code=authdeny&state=" + state;
    } else {
      reply += "?state=" + state;
    }
    exchange.answered = answer_;
    application_.openURL(reply);
  } else if (userText && !userText->empty()) {
    // Nothing goes back: the user's text returns to the pasteboard at once.
    (void)ui::Pasteboard::generalPasteboard()->setString(*userText);  // the test reads the pasteboard
  }
  // Recorded after the answer was sent, so waitForExchanges() does not count it earlier. The
  // observer is called even when records are off.
  if (application_.keepsRecords()) exchanges_->push_back(exchange);
  if (observer_) observer_(exchange);
}

}  // namespace testkit
