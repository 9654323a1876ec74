// OAuth 2.0 refresh-token grant: renews the access token and rewrites
// "access_token.json" with the reply, the held refresh token kept.
#pragma once

#include <cstddef>

#include "youtube_json.h"

// One refresh. -1 when the token file cannot be replaced (nothing is sent),
// else 0, also when the refresh itself failed (the file then stays as it was).
int refresh_oauth_token(oauth_credentials* creds);
// libcurl write callback of the refresh.
size_t tokenRefresh_writeback(char* chunk, size_t size, size_t nmemb, void* creds);
