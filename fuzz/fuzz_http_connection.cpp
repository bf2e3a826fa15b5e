// Request reading of the HTTP connection: arbitrary bytes, sent in random splits from a
// loopback client to a real server, must end in well-formed answers and a closed connection,
// and never bring out a byte from outside the document root. The connection used accepts
// bodies (declared length and chunked) so that their reading is exercised too.
//
// Input: byte 0 seeds the split sizes; the rest is the stream the client sends.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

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

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(fixture.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();

  std::size_t sent = 0;
  while (sent < stream.size()) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t piece = std::min<std::size_t>(stream.size() - sent, 1 + (seed >> 16) % 64);
    if (::send(fd, stream.data() + sent, piece, MSG_NOSIGNAL) <= 0) break;
    sent += piece;
  }
  ::shutdown(fd, SHUT_WR);

  // The server must close: at the end of our stream at the latest.
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "connection did not end\n");
      std::abort();
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    received.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);

  if (!received.empty() && received.rfind("HTTP/1.1 ", 0) != 0) std::abort();
  if (received.find(kSecret) != std::string::npos) std::abort();
  return 0;
}
