// Stored files of the YouTube mode: "client_secret.json", "access_token.json"
// and "broadcast.json" read from a descriptor, "livestream_config.json" from
// its fixed place (here inside a private /tmp/SD0).
//
// Input: 1 byte choosing the reader, then the file's bytes.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "youtube_json.h"

namespace {

// Aborts when none of the field's N bytes is zero, which catches a reader that filled a fixed
// array to the brim without ending it.
template <size_t N>
void require_terminated(const char (&field)[N]) {
    if (!std::memchr(field, '\0', N)) std::abort();
}

int file_with(const uint8_t* data, size_t size) {
    // Writes the input to an anonymous in-memory file and rewinds it, so the reader starts at byte
    // 0 rather than at end of file; the caller closes the descriptor.
    int fd = memfd_create("kivo_fuzz", MFD_CLOEXEC);
    if (fd < 0) std::abort();
    if (size && write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
    lseek(fd, 0, SEEK_SET);
    return fd;
}

void config_with(const uint8_t* data, size_t size) {
    // O_TRUNC drops the bytes of an earlier, longer input, so each run reads exactly its own file.
    int fd = open(YT_CONFIG_PATH, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    if (size && write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
    close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Writable, since config_with stores each input under the private /tmp/SD0.
    kfz::private_sd0(true);
    mkdir(YT_MISC_DIR, 0755);
    kfz::quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 65536) return -1;
    // The first byte picks the reader modulo 5: for example, 7 gives 2, the broadcast file.
    const uint8_t which = data[0] % 5;
    data++;
    size--;

    // Zeroed, so fields a reader leaves untouched still pass the termination checks.
    oauth_credentials creds{};
    broadcast_info info{};
    switch (which) {
    case 0: {
        int fd = file_with(data, size);
        if (read_client_secret(&creds, fd) == 0) {
            require_terminated(creds.client_id);
            require_terminated(creds.client_secret);
        }
        close(fd);
        break;
    }
    case 1: {
        int fd = file_with(data, size);
        if (read_oauth_token(&creds, fd) == 0) {
            require_terminated(creds.access_token);
            require_terminated(creds.refresh_token);
            require_terminated(creds.token_type);
        }
        close(fd);
        break;
    }
    case 2: {
        int fd = file_with(data, size);
        if (load_broadcast_info(&info, fd) == 0) {
            require_terminated(info.format);
            require_terminated(info.ingestionType);
            require_terminated(info.streamName);
            require_terminated(info.broadcast_id);
            require_terminated(info.stream_id);
        }
        close(fd);
        break;
    }
    case 3: {
        config_with(data, size);
        int r = get_config_setting();
        // Whatever the file holds, the setting must come back as 1 or 2.
        if (r != 1 && r != 2) std::abort();
        break;
    }
    case 4: {
        config_with(data, size);
        std::strcpy(info.broadcast_id, "fuzzBroadcast01");
        JsonPtr tmpl(load_broadcast_template(&info));
        // Turning the loaded template back into text walks its whole tree.
        if (tmpl) json_object_to_json_string(tmpl.get());
        break;
    }
    }
    return 0;
}
