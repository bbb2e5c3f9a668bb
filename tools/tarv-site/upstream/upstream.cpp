#include "upstream/upstream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/fd.h"

namespace tarvsite {

namespace {

// Checked before each read, so the buffer may pass it by up to one chunk; a head completed by that
// last chunk is still served.
constexpr std::size_t kMaxHead = 65536;
constexpr std::string_view kWebSocketGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

struct UpstreamOptions {
  int port = 0;
  std::string body = "hello from the upstream\n";
  std::string record;
};

std::mutex& recordLock() {
  static std::mutex mu;
  return mu;
}

// Repeats after partial sends until all is out; false means the connection is of no more use.
// MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would end
// the process.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The value of a header in a request head ("" when absent); names compare
// without case.
std::string header(std::string_view head, std::string_view name) {
  const std::string want = lower(name);
  // The first line break ends the request line, so the search starts after it. The first matching
  // header wins, and the empty line that closes the head ends the loop.
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    const std::size_t start = pos + 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, end == std::string_view::npos ? head.npos : end - start);
    if (const auto colon = line.find(':'); colon != std::string_view::npos && lower(line.substr(0, colon)) == want) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      return std::string(v);
    }
    pos = end;
  }
  return "";
}

// Proves to the client that the handshake was understood: Base64 of the SHA-1 of key plus GUID, as
// the WebSocket protocol asks. The 20 digest bytes become 28 characters, so out has room for them
// and the NUL.
std::string websocketAccept(std::string_view key) {
  const std::string in = std::string(key) + std::string(kWebSocketGUID);
  unsigned char digest[SHA_DIGEST_LENGTH];
  unsigned int n = 0;
  EVP_Digest(in.data(), in.size(), digest, &n, EVP_sha1(), nullptr);
  unsigned char out[64] = {};
  const int len = EVP_EncodeBlock(out, digest, static_cast<int>(n));
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(len));
}

void record(const UpstreamOptions& o, std::string_view head) {
  if (o.record.empty()) return;
  // Connections run on separate threads; the lock keeps their heads from mixing in the file. A
  // file that cannot be opened is skipped and the request is still answered.
  std::lock_guard lock(recordLock());
  if (FILE* f = std::fopen(o.record.c_str(), "ab")) {
    std::fwrite(head.data(), 1, head.size(), f);
    std::fclose(f);
  }
}

void serveConn(const UpstreamOptions& o, int connFd) {
  const tarv::base::UniqueFd conn(connFd);
  const int fd = conn.get();
  std::string buf;
  char chunk[4096];
  std::size_t headEnd = std::string::npos;
  while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos && buf.size() < kMaxHead) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    // A client that leaves before its head is complete gets no answer and is not recorded.
    if (n <= 0) return;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  if (headEnd == std::string::npos) {
    sendAll(fd, "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  const std::string head = buf.substr(0, headEnd + 4);
  record(o, head);

  const std::string key = header(head, "Sec-WebSocket-Key");
  if (lower(header(head, "Upgrade")) == "websocket" && !key.empty()) {
    sendAll(fd,
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: " +
                websocketAccept(key) + "\r\n\r\n");
    // The tunnel: whatever arrives goes back unchanged.
    std::string rest = buf.substr(headEnd + 4);
    // Bytes that came in the same read as the handshake already belong to the tunnel and must go
    // back before anything newer.
    if (!rest.empty() && !sendAll(fd, rest)) return;
    for (;;) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !sendAll(fd, std::string_view(chunk, static_cast<std::size_t>(n)))) break;
    }
    return;
  }
  sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                  std::to_string(o.body.size()) + "\r\nConnection: close\r\n\r\n" + o.body);
  ::shutdown(fd, SHUT_WR);
  // Reads on until the client closes. Closing with unread input, such as a request body, can make
  // TCP reset the connection and cost the client the end of the answer.
  while (::recv(fd, chunk, sizeof chunk, 0) > 0) {
  }
}

[[noreturn]] void failAndExit(const std::string& text) {
  std::fprintf(stderr, "tarv-site upstream: %s\n", text.c_str());
  std::exit(1);
}

void serve(const UpstreamOptions& o) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked before any thread starts, as threads inherit the mask; otherwise a signal could end
  // the process through another thread instead of reaching sigwait.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  const int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (ls < 0) failAndExit(std::string("socket: ") + std::strerror(errno));
  const int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(o.port));
  if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    failAndExit("bind 127.0.0.1:" + std::to_string(o.port) + ": " + std::strerror(errno));
  if (::listen(ls, 64) != 0) failAndExit(std::string("listen: ") + std::strerror(errno));
  // With port 0 the system picks the port, so the real one is read back before printing.
  socklen_t len = sizeof a;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
  std::printf("upstream: listening on 127.0.0.1:%d\n", ntohs(a.sin_port));
  // Output to a pipe is buffered, and a script waiting for this line would not see it.
  std::fflush(stdout);

  std::thread([&o, ls] {
    for (;;) {
      const int fd = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // These concern a single call or client, not the listener, so accepting goes on.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      // The reference to the options stays valid because serve never returns; it ends the process.
      std::thread(serveConn, std::cref(o), fd).detach();
    }
  }).detach();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  std::exit(0);
}

}  // namespace

void registerUpstream(CLI::App& app) {
  // Shared with the callback, since parsing fills the options and runs serve after this function
  // has returned.
  auto o = std::make_shared<UpstreamOptions>();
  auto* sub = app.add_subcommand("upstream", "serve a small HTTP application on 127.0.0.1 until SIGINT or SIGTERM");
  sub->add_option("--port", o->port, "TCP port on 127.0.0.1 (0: any free port, printed)")->required();
  sub->add_option("--body", o->body, "the body of every answer")->capture_default_str();
  sub->add_option("--record", o->record, "append the head of every request received to this file");
  sub->callback([o] { serve(*o); });
}

}  // namespace tarvsite
