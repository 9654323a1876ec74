// Reply handlers of the YouTube mode: the six live API writers and the token
// refresh writer, fed the reply body chunk by chunk as libcurl would, with
// chunk sizes taken from the input. A writer that returns anything but the
// chunk's length ends the transfer, as libcurl does.
//
// Input: 1 byte choosing the writer, 3 bytes of chunk sizes (cycled), then
// the reply body.
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "live_api.h"
#include "oauth_refresh.h"

// The publisher is not linked here: the label of its video height.
int rtmp_format_label(char* buf, size_t size) { return std::snprintf(buf, size, "%dp", 720); }

namespace {

using writer_fn = size_t (*)(char*, size_t, size_t, void*);

FILE* g_token_file = nullptr;

template <size_t N>
void require_terminated(const char (&field)[N]) {
    if (!std::memchr(field, '\0', N)) std::abort();
}

// A reply longer than any accepted one: drops whatever a cut-off reply left
// pending in the writer's accumulator, so each input starts afresh.
void flush_pending(writer_fn w, void* user) {
    std::vector<char> big(RESPONSE_TEXT_MAX + 1, ' ');
    w(big.data(), 1, big.size(), user);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    int fd = memfd_create("kivo_fuzz_token", MFD_CLOEXEC);
    g_token_file = fd >= 0 ? fdopen(fd, "w+") : nullptr;
    if (!g_token_file) std::abort();
    kfz::quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4 || size > 3 * RESPONSE_TEXT_MAX) return -1;
    static const writer_fn writers[] = {
        broadcastInsert_writeback, streamInsert_writeback, broadcastBind_writeback, streamList_writeback,
        broadcastTransit_writeback, broadcastList_writeback, tokenRefresh_writeback,
    };
    const size_t which = data[0] % (sizeof(writers) / sizeof(writers[0]));
    const writer_fn w = writers[which];
    const uint8_t sizes[3] = {data[1], data[2], data[3]};
    data += 4;
    size -= 4;

    broadcast_info info{};
    oauth_credentials creds{};
    std::strcpy(creds.refresh_token, "1//fuzz-refresh");
    creds.token_file = g_token_file;
    void* user = w == tokenRefresh_writeback ? static_cast<void*>(&creds) : static_cast<void*>(&info);

    size_t off = 0;
    for (int i = 0; off < size; i++) {
        size_t n = sizes[i % 3] ? sizes[i % 3] : 1;
        if (n > size - off) n = size - off;
        // libcurl hands over its own buffer: a copy of exactly the chunk shows an overread.
        std::vector<char> chunk(data + off, data + off + n);
        size_t r = w(chunk.data(), 1, n, user);
        off += n;
        if (r != n) break;
    }
    flush_pending(w, user);

    require_terminated(info.broadcast_id);
    require_terminated(info.stream_id);
    require_terminated(info.streamStatus);
    require_terminated(info.lifeCycleStatus);
    require_terminated(info.format);
    require_terminated(info.ingestionType);
    require_terminated(info.streamName);
    require_terminated(info.ingestionAddress);
    require_terminated(info.backupIngestionAddress);
    require_terminated(creds.access_token);
    require_terminated(creds.token_type);
    require_terminated(creds.refresh_token);
    if (creds.refresh_token[0] == '\0') std::abort();  // a reply never takes the grant away
    return 0;
}
