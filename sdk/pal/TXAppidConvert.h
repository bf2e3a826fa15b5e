#pragma once

// App id conversion: a connect app id (decimal, used by the login and the open API) and the
// mobile-Pal app id under which Pal knows the application, written as the callback scheme
// "Pal" + eight upper-case hexadecimal digits.
//
//   CTXAppidConvert convert;
//   if (convert.InitWithAppId("100393032")) use(convert.connectionAppId(), convert.mobilePalAppId());
//
// The applications with a separate mobile-Pal id are listed in the SDK bundle's table
// "OrbisOpenApi_IOS_Bundle/AppIdTable.txt" (rows "<mobile-Pal id> <connect id>"), read at
// each conversion; without the file, or for an id it does not list, the mobile-Pal id is
// the connect id itself.
//
// CTXAppidConvert is a plain value (one thread at a time); TXAppidConvert shares one
// converter between all its instances behind a lock, so its results are those of the most
// recent InitWithAppId made through any instance.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class CTXAppidConvert {
public:
  struct Row {
    std::uint32_t mobilePalAppId;
    std::uint32_t connectAppId;
  };

  // False for no text or one longer than 10 characters; true for an empty text; else whether
  // every character is a decimal digit.
  static bool IsConnectionAppId(const char* text);
  // Clears both results; then, for a connect app id whose value fits 32 bits, stores it as
  // "%u" and the mobile-Pal id as "Pal%08X" and answers true. A ten-digit text above
  // 4294967295 is refused.
  [[nodiscard]] bool InitWithAppId(const char* text);
  // Looks the key up in column 0 (mobile-Pal id) or 1 (connect id); on a match sets `result`
  // to the row's other column and answers true, else leaves it.
  [[nodiscard]] static bool FindHelper(std::uint32_t key, int column, std::uint32_t& result);
  // The bundle's table, as read now (rows that are not two 32-bit numbers, or hold a 0,
  // are passed over).
  static std::vector<Row> GetAppIdTable();
  // The table read from text in the file's format.
  static std::vector<Row> ParseAppIdTable(std::string_view text);

  // Empty before a successful InitWithAppId and after a failed one.
  const char* connectionAppId() const { return connectionAppId_; }
  const char* mobilePalAppId() const { return mobilePalAppId_; }

private:
  [[nodiscard]] static bool FindHelper(const std::vector<Row>& table, std::uint32_t key, int column,
                                       std::uint32_t& result);

  char connectionAppId_[12] = {};
  char mobilePalAppId_[12] = {};
};

class TXAppidConvert {
public:
  [[nodiscard]] bool InitWithAppId(const std::optional<std::string>& appId);
  // The connect app id text; nullopt when none is held.
  std::optional<std::string> GetConnectionAppId() const;
  // "Pal" + eight hexadecimal digits; nullopt when no connect app id is held.
  std::optional<std::string> GetMPalAppId() const;
};
