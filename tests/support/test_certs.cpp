/*
 * Creates test certificates by running the openssl command-line tool. Each helper is a fixed list
 * of openssl invocations stopped at the first failure. make_test_ca must run first on the same
 * dir, since make_server_cert signs with <ca>.pem and <ca>.key. Keys are unencrypted P-256 and
 * certificates last two days.
 */
#include "test_certs.h"

#include <cstdio>
#include <vector>

#include "test_support.h"

namespace kt {

namespace {

const char* kOpenssl = "/usr/bin/openssl";

// Runs the steps in order and stops at the first nonzero result, printing that step's stdout and
// stderr; a timeout counts too, since run then returns -1.
bool run_all(const std::vector<std::vector<std::string>>& steps) {
    for (const auto& s : steps) {
        std::string out;
        if (run(s, &out) != 0) {
            fprintf(stderr, "openssl failed: %s\n", out.c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

bool make_test_ca(const std::string& dir, const std::string& name) {
    const std::string p = dir + "/" + name;
    return run_all({{kOpenssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                     "-keyout", p + ".key", "-out", p + ".pem", "-days", "2", "-subj", "/CN=kivo test CA " + name}});
}

bool make_server_cert(const std::string& dir, const std::string& ca, const std::string& name,
                      const std::string& san) {
    const std::string p = dir + "/" + name, c = dir + "/" + ca;
    const std::string ext = p + ".ext";
    // The common name is not a host name: only the alternative name may match.
    if (!write_file(ext, "subjectAltName=" + san + "\nbasicConstraints=CA:FALSE\n")) return false;
    // The signing request is made first, then signed by the CA; -CAcreateserial writes a serial
    // file beside the CA when none exists.
    return run_all({
        {kOpenssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         p + ".key", "-out", p + ".csr", "-subj", "/CN=kivo test server " + name},
        {kOpenssl, "x509", "-req", "-in", p + ".csr", "-CA", c + ".pem", "-CAkey", c + ".key", "-CAcreateserial",
         "-out", p + ".pem", "-days", "2", "-extfile", ext},
    });
}

bool make_self_signed_cert(const std::string& dir, const std::string& name, const std::string& san) {
    const std::string p = dir + "/" + name;
    // -addext puts the extensions straight into the self-signed certificate, so no extension file
    // is needed.
    return run_all({{kOpenssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                     "-keyout", p + ".key", "-out", p + ".pem", "-days", "2", "-subj", "/CN=kivo test server " + name,
                     "-addext", "subjectAltName=" + san, "-addext", "basicConstraints=CA:FALSE"}});
}

}  // namespace kt
