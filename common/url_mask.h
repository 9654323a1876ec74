// RTMP URLs as every program may show them: the stream key (the last path
// element of the URL) is a secret and never reaches a log or the console.
#pragma once

#include <string>

// The URL with its last path element (the stream key), and any query after
// it, replaced by "****"; "(null)" for no URL.
std::string url_mask_key(const char* url);
