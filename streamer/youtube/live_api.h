// The seven live API requests. Each stores what its reply carries into
// broadcast_info; the set-up judges the fields afterwards. Every request
// refreshes the access token once and resends itself when the reply says the
// authorisation expired.
#pragma once

#include <cstddef>

#include "youtube_json.h"

void broadcastInsert(broadcast_info* info, oauth_credentials* creds);
void streamInsert(broadcast_info* info, oauth_credentials* creds);
void broadcastBind(broadcast_info* info, oauth_credentials* creds);
void streamList(broadcast_info* info, oauth_credentials* creds);
void broadcastTransit(broadcast_info* info, oauth_credentials* creds, const char* status);
void broadcastList(broadcast_info* info, oauth_credentials* creds);
void broadcastUpdate(broadcast_info* info, oauth_credentials* creds);

size_t broadcastInsert_writeback(char* chunk, size_t size, size_t nmemb, void* info);
size_t streamInsert_writeback(char* chunk, size_t size, size_t nmemb, void* info);
size_t broadcastBind_writeback(char* chunk, size_t size, size_t nmemb, void* info);
size_t streamList_writeback(char* chunk, size_t size, size_t nmemb, void* info);
size_t broadcastTransit_writeback(char* chunk, size_t size, size_t nmemb, void* info);
size_t broadcastList_writeback(char* chunk, size_t size, size_t nmemb, void* info);
size_t discard_writeback(char* chunk, size_t size, size_t nmemb, void* info);

// Upload cursor of broadcastUpdate.
struct upload_cursor {
    const char* data;
    int32_t remaining;
};
size_t broadcastUpdate_readback(char* buffer, size_t size, size_t nmemb, void* cursor);
