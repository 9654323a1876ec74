// The provisioning file /tmp/rtmp_info.conf: what a QR reader accepted, read
// by the camera's own network and streaming set-up. Each accepted code
// replaces the whole file.
#pragma once

#include <string>

#define PROVISION_FILE_PATH "/tmp/rtmp_info.conf"

// True when `value` may go into the file as it is: no control byte (below
// 0x20, or 0x7F) and no '<' that starts a tag ('<' followed by '/' or a
// letter). Such a value could close its element and add lines of its own, a
// second <mode> or an earlier <rtmpurl>. Every other character stays valid:
// real Wi-Fi passwords hold '<', '&', '$' and quotes.
bool provision_value_ok(const char* value);

// Variant of the preview scanner: ssid, psk, resolution, rate, rtmpurl.
int provision_write_preview(const char* ssid, const char* psk, const char* res, const char* rate,
                            const char* url);
// Variant of the JPEG decoder: ssid, psk, name, resolution, rate, retry, rtmpurl.
// Both writers refuse (-1, nothing written) a value provision_value_ok
// refuses; the readers check first, so that a code is refused as a whole.
int provision_write_jpeg(const char* ssid, const char* psk, const char* name, const char* res,
                         const char* rate, const char* retry, const char* url);

// Writes `text` to `path` the way the provisioning file is written: the file
// carries a Wi-Fi password, so it is created with mode 0600 under a temporary
// name in the same directory and renamed into place; a reader sees the old
// file or the whole new one, never a part, also after a power cut (the
// folder is synced). 0, or -1 (nothing replaced). The programs remove copies
// an interrupted write left at start-up (remove_stale_copies).
int provision_replace(const std::string& path, const std::string& text);
