// RTMP URLs as every program may show them: the stream key (the last path
// element of the URL) and the user part (user name and password, everything
// between "://" and "@") are secrets and never reach a log or the console.
#pragma once

#include <string>

// The URL with its last path element (the stream key), and any query after
// it, replaced by "****", and a user part in front of the host replaced by
// "****" too ("rtmps://****@host/app/****"); "(null)" for no URL.
std::string url_mask_key(const char* url);
