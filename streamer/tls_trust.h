// The trust store of every TLS peer of live_streamer: the HTTPS services of
// YouTube mode and rtmps:// ingest servers both verify against it.
#pragma once

// The CA bundle file: LIVE_STREAMER_CA_BUNDLE when set and not empty, else
// the system bundle (/etc/ssl/certs/ca-certificates.crt).
const char* tls_ca_bundle(void);
