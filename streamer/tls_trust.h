// The trust store of every TLS peer of live_streamer: the HTTPS services of
// YouTube mode and rtmps:// ingest servers both verify against it.
#pragma once

#include <string>

// The CA bundle file: LIVE_STREAMER_CA_BUNDLE when set and not empty, else
// the system bundle (/etc/ssl/certs/ca-certificates.crt) when it exists,
// else the bundle of the installed tree (share/kivo/ca-certificates.crt
// beside the program's bin/): a camera has no /etc/ssl. When none exists the
// system path is named, so the TLS error says what is missing.
const char* tls_ca_bundle(void);

// The same choice over given paths: `env` the variable's value (or null),
// `program` the path of the running program.
std::string tls_ca_bundle_choose(const char* env, const std::string& system_bundle, const std::string& program);
