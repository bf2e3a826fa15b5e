// Request reading of the HTTP connection: arbitrary bytes, sent in random splits from a
// loopback client to a real server, must end in well-formed answers and a closed connection,
// and never bring out a byte from outside the document root. The connection used accepts
// bodies (declared length and chunked) so that their reading is exercised too.
//
// Input: byte 0 seeds the split sizes; the rest is the stream the client sends.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "LoopbackExchange.h"
#include "httpserver/server/HTTPServer.h"

namespace {

constexpr const char* kSecret = "OUTSIDE-THE-ROOT";

class BodyConnection : public HTTPConnection {
public:
  using HTTPConnection::HTTPConnection;
  bool supportsMethod(const std::string& method, const std::string& path) override {
    return method == "POST" || method == "PUT" || HTTPConnection::supportsMethod(method, path);
  }
};

struct Fixture {
  std::shared_ptr<HTTPServer> server;
  std::uint16_t port = 0;

  Fixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "fuzz-http-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    const std::filesystem::path base = pattern;
    std::filesystem::create_directories(base / "root" / "dir");
    std::ofstream(base / "secret.txt") << kSecret;
    std::ofstream(base / "root" / "index.html") << "index";
    std::ofstream(base / "root" / "ten.txt") << "0123456789";
    std::ofstream(base / "root" / "dir" / "index.htm") << "dir index";
    std::filesystem::create_symlink(base / "secret.txt", base / "root" / "out.txt");
    server = HTTPServer::create();
    server->setInterface("127.0.0.1");
    server->setDocumentRoot((base / "root").string());
    server->setConnectionClass([](std::shared_ptr<DispatchSocket> s, std::shared_ptr<HTTPConfig> c) {
      return HTTPConnection::create<BodyConnection>(std::move(s), std::move(c));
    });
    if (!server->start()) std::abort();
    port = server->listeningPort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture& fixture = *new Fixture;  // libFuzzer exits with the server's threads running
  if (size < 1) return 0;
  unsigned seed = data[0];
  const std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);

  const std::string received = fuzzing::exchangeOverLoopback(fixture.port, "", stream, seed);

  if (!received.empty() && received.rfind("HTTP/1.1 ", 0) != 0) std::abort();
  if (received.find(kSecret) != std::string::npos) std::abort();
  return 0;
}
