#include "live_log.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

namespace {

constexpr int kMessagesPerFile = 3000;

struct log_state {
    int file_number = 0;
    char path[128] = {0};
    std::FILE* file = nullptr;
    int message_count = 0;
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
};
log_state g_log;

void close_file() {
    if (g_log.file) std::fclose(g_log.file);
    g_log.file = nullptr;
}

}  // namespace

int live_log_open(void) {
    std::snprintf(g_log.path, sizeof(g_log.path), "/tmp/SD0/rtmp_live_%d.log", g_log.file_number);
    // Created or truncated as "w+" would, but a link planted under the fixed
    // name is not followed (its target would be truncated), the log is the
    // owner's only (it names hosts and what the stream did) and no child
    // process inherits it. A file left by an earlier run keeps its old mode
    // through O_TRUNC: narrowed here.
    int fd = open(g_log.path, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        g_log.file = nullptr;
        return -1;
    }
    (void)fchmod(fd, 0600);  // a FAT card keeps no modes and refuses: the log is written all the same
    if (!(g_log.file = fdopen(fd, "w+"))) {
        close(fd);
        g_log.file = nullptr;
        return -1;
    }
    return 0;
}

int live_log(const char* format, ...) {
    pthread_mutex_lock(&g_log.lock);
    va_list ap;
    if (!g_log.file) {
        g_log.message_count = 0;
        g_log.file_number++;
        if (live_log_open() != 0) {
            va_start(ap, format);
            std::vfprintf(stderr, format, ap);
            va_end(ap);
            pthread_mutex_unlock(&g_log.lock);
            return -1;
        }
    }
    va_start(ap, format);
    int written = std::vfprintf(g_log.file, format, ap);
    va_end(ap);
    if (written < 0) {
        std::fputs("we vfprintf fail\r\n", stderr);
        close_file();
        pthread_mutex_unlock(&g_log.lock);
        return -1;
    }
    if (std::fflush(g_log.file) == EOF) {
        std::fputs("we fflush fail\r\n", stderr);
        close_file();
        pthread_mutex_unlock(&g_log.lock);
        return -1;
    }
    g_log.message_count++;
    if (g_log.message_count % kMessagesPerFile == 0) {
        std::fputs("we sync log\r\n", stderr);
        close_file();
        g_log.message_count = 0;
        g_log.file_number++;
        live_log_open();  // a failure here is retried by the next message
    }
    pthread_mutex_unlock(&g_log.lock);
    return 0;
}

int live_log_close(void) {
    pthread_mutex_lock(&g_log.lock);
    close_file();
    g_log.message_count = 0;
    g_log.file_number = 0;
    pthread_mutex_unlock(&g_log.lock);
    return 0;
}
