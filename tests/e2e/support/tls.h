// TLS pieces of the end-to-end harness: self-signed certificates made in
// process, and one HTTPS GET to 127.0.0.1 that trusts only a given
// certificate and reports the certificate it was served.
#pragma once

#include <string>

#include "harness.h"

namespace tarv::e2e {

struct CertPair {
  std::string certPath;
  std::string keyPath;
};

// A self-signed P-256 certificate for host (subject CN and DNS name) and its
// key, written as PEM files dir/<name>.crt and dir/<name>.key.
Result<CertPair> makeSelfSigned(const std::string& dir, const std::string& name, const std::string& host);
// The SHA-256 fingerprint (hex) of the first certificate of a PEM file.
Result<std::string> certFingerprint(const std::string& pemPath);

struct HttpsReply {
  int status = 0;
  std::string headers;
  std::string body;
  std::string peerFingerprint;  // SHA-256 hex of the certificate the server sent
};
// GET https://host:port/path over 127.0.0.1 with SNI and the Host header set
// to host; the peer must verify against caFile (and match host) or the call
// fails.
Result<HttpsReply> httpsGet(int port, const std::string& host, const std::string& path, const std::string& caFile,
                            Millis timeout = Millis(3000));
// Polls until the HTTPS GET answers with the status (and body, when given).
bool waitServedTLS(int port, const std::string& host, const std::string& path, const std::string& caFile, int status,
                   std::optional<std::string> body = std::nullopt, Millis timeout = Millis(10000));

}  // namespace tarv::e2e
