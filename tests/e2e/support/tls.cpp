/*
 * Creates short-lived self-signed certificates and makes HTTPS requests to loopback that verify
 * the server against a given CA file. A certificate from makeSelfSigned is its own issuer, so the
 * file it writes can serve as that CA file. Fingerprints of a file and of a live peer come from
 * one helper, so a test can compare them as plain strings to see which certificate is served.
 * waitServedTLS repeats the request until the reply matches or time runs out.
 */
#include "tls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

namespace tarv::e2e {

namespace {

// The free function is part of the type, so the smart pointers below carry no extra state and
// release OpenSSL objects on every early return.
template <auto F>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    F(p);
  }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509_free>>;
using CtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Deleter<SSL_free>>;

// ERR_get_error removes the oldest entry from the thread's error queue, so call this once per
// failure, before other OpenSSL calls add to it.
std::string sslError(std::string_view what) {
  char buf[256] = {0};
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

std::string hex(const unsigned char* p, unsigned n) {
  static const char* k = "0123456789ABCDEF";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    // The high half comes first: the byte 0x3f gives "3F". There are no separators between bytes.
    out += k[p[i] >> 4];
    out += k[p[i] & 15];
  }
  return out;
}

Result<std::string> fingerprintOf(X509* c) {
  // The buffer fits the largest digest; SHA-256 uses 32 bytes of it, which makes 64 hex digits.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  if (X509_digest(c, EVP_sha256(), md, &n) != 1) return pluginapi::fail(sslError("X509_digest"));
  return hex(md, n);
}

Status writePEM(const std::string& path, const std::function<int(FILE*)>& write) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return pluginapi::fail(Fault::os(errno, "open " + path));
  // The callback must follow OpenSSL's convention of 1 for success. The file is closed before the
  // result is looked at, so a failure does not leak it.
  const int ok = write(f);
  std::fclose(f);
  if (ok != 1) return pluginapi::fail(sslError("write " + path));
  return {};
}

}  // namespace

Result<CertPair> makeSelfSigned(const std::string& dir, const std::string& name, const std::string& host) {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return pluginapi::fail(sslError("EVP_EC_gen"));
  CertPtr cert(X509_new());
  // The field counts from zero, so 2 means X.509 v3, the version that allows the extensions added
  // below.
  X509_set_version(cert.get(), 2);
  // The serial rises through the process, so two certificates for the same host have the same
  // issuer name but not the same serial.
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // Valid from an hour ago, which allows for small clock differences, until two days from now
  // (172800 seconds).
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), subject);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  const std::string san = "DNS:" + host;
  // OpenSSL matches the host against the alternative name and ignores the CN when there is one.
  // CA:TRUE marks the certificate as fit to be its own issuer.
  for (auto [nid, value] :
       {std::pair{NID_subject_alt_name, san.c_str()}, {NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    if (!ext) return pluginapi::fail(sslError("extension"));
    // X509_add_ext stores a copy, so the extension is still owned here and must be freed.
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // The signature covers all the fields above, so signing comes last. The call returns the
  // signature's size, and 0 means failure.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return pluginapi::fail(sslError("X509_sign"));
  CertPair out{dir + "/" + name + ".crt", dir + "/" + name + ".key"};
  if (auto s = writePEM(out.certPath, [&](FILE* f) { return PEM_write_X509(f, cert.get()); }); !s)
    return std::unexpected(s.error());
  if (auto s =
          writePEM(out.keyPath,
                   [&](FILE* f) { return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
      !s)
    return std::unexpected(s.error());
  return out;
}

Result<std::string> certFingerprint(const std::string& pemPath) {
  FILE* f = std::fopen(pemPath.c_str(), "r");
  if (!f) return pluginapi::fail(Fault::os(errno, "open " + pemPath));
  // Only the first certificate in the file is read, which in a chain file is normally the server's
  // own.
  CertPtr c(PEM_read_X509(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  if (!c) return pluginapi::fail(sslError("PEM_read_X509 " + pemPath));
  return fingerprintOf(c.get());
}

Result<HttpsReply> httpsGet(int port, const std::string& host, const std::string& path, const std::string& caFile,
                            Millis timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return pluginapi::fail(Fault::os(errno, "socket"));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } cl{fd};
  // These limits hold for each socket operation, not for the whole request. 2500 ms becomes 2 s
  // and 500000 µs; a timeout of 0 would switch them off.
  timeval tv{};
  tv.tv_sec = timeout.count() / 1000;
  tv.tv_usec = (timeout.count() % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // loopback only
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    return pluginapi::fail(Fault::os(errno, "connect"));

  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return pluginapi::fail(sslError("SSL_CTX_new"));
  if (SSL_CTX_load_verify_locations(ctx.get(), caFile.c_str(), nullptr) != 1)
    return pluginapi::fail(sslError("load " + caFile));
  // With SSL_VERIFY_PEER the handshake itself fails if the certificate does not verify against
  // caFile.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  SslPtr ssl(SSL_new(ctx.get()));
  // SSL_set_fd does not take ownership. The SSL object is declared after the Closer, so it is
  // freed before the socket is closed.
  SSL_set_fd(ssl.get(), fd);
  // This name only tells the server which site is wanted; the next call is what has the
  // certificate checked against the host.
  SSL_set_tlsext_host_name(ssl.get(), host.c_str());
  SSL_set1_host(ssl.get(), host.c_str());
  if (SSL_connect(ssl.get()) != 1) {
    const long v = SSL_get_verify_result(ssl.get());
    return pluginapi::fail(sslError("handshake (verify: " + std::string(X509_verify_cert_error_string(v)) + ")"));
  }
  HttpsReply out;
  // This call adds a reference, which CertPtr gives back.
  CertPtr peer(SSL_get1_peer_certificate(ssl.get()));
  if (!peer) return pluginapi::fail(Fault::make("no peer certificate"));
  auto fp = fingerprintOf(peer.get());
  if (!fp) return std::unexpected(fp.error());
  out.peerFingerprint = *fp;

  const std::string req = "GET " + path + " HTTP/1.0\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  if (SSL_write(ssl.get(), req.data(), static_cast<int>(req.size())) <= 0) return pluginapi::fail(sslError("write"));
  std::string raw;
  char buf[4096];
  for (;;) {
    const int n = SSL_read(ssl.get(), buf, sizeof buf);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  const auto end = raw.find("\r\n\r\n");
  // "HTTP/1.1 200" is 12 characters long, so the three digits at index 9 are sure to exist when
  // the status is read.
  if (end == std::string::npos || raw.size() < 12) return pluginapi::fail(Fault::make("short reply: " + raw));
  out.headers = raw.substr(0, end);
  out.body = raw.substr(end + 4);
  out.status = std::atoi(raw.substr(9, 3).c_str());
  return out;
}

bool waitServedTLS(int port, const std::string& host, const std::string& path, const std::string& caFile, int status,
                   std::optional<std::string> body, Millis timeout) {
  return waitFor(
      [&] {
        // A failed handshake counts as "not yet", so polling carries on while nginx still serves
        // an older certificate.
        auto r = httpsGet(port, host, path, caFile, Millis(1000));
        return r && r->status == status && (!body || r->body == *body);
      },
      timeout, Millis(50));
}

}  // namespace tarv::e2e
