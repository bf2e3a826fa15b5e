// Texts from outside (URLs, answers, bodies) on their way into a log line: the masking of
// secret values reads any text without a fault, leaves a text without a separator as it was,
// and reads JSON values the same way. A secret planted in each shape a log line may carry it
// in, between texts of the input's own, never survives.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ns/JSON.h"
#include "ns/Loggable.h"

namespace {

// The planted secret is made of these letters alone, and the texts around it hold none.
constexpr std::string_view kSecretLetters = "QXZJKVW";

bool isSecretLetter(char c) { return kSecretLetters.find(c) != std::string_view::npos; }

// Each shape with "@" where the secret stands, "~" where its second word does, and "^" for
// an "@" of the shape's own.
constexpr std::array<std::string_view, 32> kShapes = {
    "Authorization: Bearer @",
    "Proxy-Authorization: Basic @==",
    "token:@",
    "access_token: @ ~",
    "access_token%3D@%26x%3D1",
    R"({"access_token": {"value": "@", "n": [1, "~"]}, "openid": "o"})",
    "{'access_token': '@ ~', 'openid': 'o'}",
    "<dict><key>access_token</key>\n\t<string>@</string><key>n</key><integer>1</integer></dict>",
    "<key>secrets</key><dict><key>a</key><string>@</string></dict>",
    R"({"access\u005ftoken": "@", "\u0070assword": "~"})",
    "password=@ ~",
    "kt1://oauth?code=@&state=s1",
    R"({"refresh_token":"@","expires_in":7200})",
    "{\n    \"access_token\" = @;\n    skey = ~;\n}",
    "errCode=0&info=%7B%22encrypt_code%22%3A%22@%22%7D",
    "uin=o1; skey=@ ~; _oskey=~",
    "Cookie: lang=@; theme=~",
    "Set-Cookie: theme=@; session=~; Path=/; HttpOnly",
    "https://user:@^host.example/p",
    "https://@^host.example/",
    "cb?next=https%253A%252F%252Fx%252F%253Faccess_token%253D@%2526a%253D1",
    R"({"body":"{\"access_token\":\"@\",\"n\":1}"})",
    R"({"name":"access_token","value":"@"})",
    R"(["access_token", "@"])",
    "Content-Disposition: form-data; name=\"password\"\r\n\r\n@ ~\r\n--b",
    "\"access_token\":\n  \"@\"",
    "\"access_token\"\n: \"@\"",
    "password=a#@,~",
    "sig=@&signature=~&auth=@&sessionid=~&sid=@",
    "ticket=@; credential=~",
    "refresh_token%25253D@",
    "Api-Auth: @ ~",
};

std::string planted(std::string_view shape, const std::string& first, const std::string& second) {
  std::string out;
  for (char c : shape) {
    if (c == '@') {
      out += first;
    } else if (c == '~') {
      out += second;
    } else if (c == '^') {
      out += '@';
    } else {
      out += c;
    }
  }
  return out;
}

void checkPlantedSecret(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return;
  const std::string_view shape = kShapes[data[0] % kShapes.size()];
  const std::size_t length = 1 + data[1] % 24;
  data += 2;
  size -= 2;
  std::string first, second;
  for (std::size_t i = 0; i < length && i < size; ++i) {
    (i % 2 ? second : first) += kSecretLetters[data[i] % kSecretLetters.size()];
  }
  if (second.empty()) second = "Q";
  const std::size_t used = std::min(length, size);
  std::string context(reinterpret_cast<const char*>(data + used), size - used);
  for (char& c : context) {
    if (isSecretLetter(c)) c = static_cast<char>(c - 'A' + 'a');
  }
  // The shape stands on a line of its own between two texts of the input.
  const std::size_t half = context.size() / 2;
  const std::string text = context.substr(0, half) + "\n" + planted(shape, first, second) + "\n" + context.substr(half);
  const std::string shown = ns::loggableText(text, SIZE_MAX);
  for (char c : shown) {
    if (isSecretLetter(c)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string shown = ns::loggableText(text, text.size() + 1);
  if (text.find_first_of("=:%<\"") == std::string::npos && shown != text) std::abort();
  (void)ns::loggableText(text, size / 2);
  if (auto value = ns::JSON::read(text)) (void)ns::loggableValue(*value).description();
  checkPlantedSecret(data, size);
  return 0;
}
