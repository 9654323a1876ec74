// Certificates made at test time with the openssl tool: a CA of the test's
// own and server certificates it signs, for the TLS peers of the tests.
#pragma once

#include <string>

namespace kt {

// A self-signed CA: <dir>/<name>.pem (certificate) and <dir>/<name>.key.
bool make_test_ca(const std::string& dir, const std::string& name);

// A server certificate <dir>/<name>.pem with key <dir>/<name>.key, signed by
// the CA <dir>/<ca>.pem, whose subject alternative name is `san`
// ("IP:127.0.0.1", "DNS:other.example").
bool make_server_cert(const std::string& dir, const std::string& ca, const std::string& name,
                      const std::string& san);

// A self-signed server certificate <dir>/<name>.pem with key <dir>/<name>.key
// (no CA vouches for it) whose subject alternative name is `san`.
bool make_self_signed_cert(const std::string& dir, const std::string& name, const std::string& san);

}  // namespace kt
