#include "tls_trust.h"

#include <cstdlib>

namespace {

const char kSystemBundle[] = "/etc/ssl/certs/ca-certificates.crt";

}  // namespace

const char* tls_ca_bundle(void) {
    const char* env = getenv("LIVE_STREAMER_CA_BUNDLE");
    return env && *env ? env : kSystemBundle;
}
