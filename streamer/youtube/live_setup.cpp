#include "live_setup.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "durable_file.h"
#include "live_api.h"
#include "live_streamer.h"
#include "ntp_sync.h"
#include "publisher/kivo_rtmp.h"
#include "youtube_json.h"
#include "youtube_settings.h"

namespace {

struct live_setup_state {
    broadcast_info info;        // zeroed at program start
    oauth_credentials creds;
    int audio_mode;
    char ingest_url[160];       // read by the publisher until it has ended
    pthread_t publisher;
} g_setup;

const int kRunFailed = -1;

// Opens a stored file read-only and hands it to `reader`; prints the messages
// for a file that cannot be opened or read.
template <typename Reader>
bool read_stored(const char* path, Reader reader, const char* fail_message) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "Cannot open %s file\n", path);
        return false;
    }
    int rc = reader(fd);
    close(fd);
    if (rc != 0) {
        fputs(fail_message, stderr);
        return false;
    }
    return true;
}

// The address published to: the RTMPS one when the service offers it, so
// the stream key crosses the network encrypted; the RTMP one otherwise.
const char* ingest_address() {
    const broadcast_info& info = g_setup.info;
    return info.rtmpsIngestionAddress[0] ? info.rtmpsIngestionAddress : info.ingestionAddress;
}

// The ingestion address comes from an API reply or from "broadcast.json";
// only RTMP is let through (an address like "file:..." would have the
// stream written over a file).
bool rtmp_ingest_address() {
    if (rtmp_url_supported(ingest_address())) return true;
    fprintf(stderr, "Ingestion address %s is not an RTMP URL\n", ingest_address());
    return false;
}

void format_ingest_url() {
    snprintf(g_setup.ingest_url, sizeof g_setup.ingest_url, "%s/%s", ingest_address(), g_setup.info.streamName);
}

void print_watch_line() {
    printf("Now we're boradcasting through %s/watch?v=%s \n", watch_page_base(), g_setup.info.broadcast_id);
    puts("Broadcast initialization done");
    fflush(stdout);
}

// Ends the publisher thread: SIGTERM runs on_stop_signal there, which wakes
// its loop; the thread releases the publisher and ends.
void stop_publisher() {
    pthread_kill(g_setup.publisher, SIGTERM);
    pthread_join(g_setup.publisher, nullptr);
}

// A stored broadcast that is still live: 1 when resumed (status in *result).
bool resume_if_live(int* result) {
    int fd = open(YT_BROADCAST_PATH, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "No %s existed, create new broadcast\n", YT_BROADCAST_PATH);
        return false;
    }
    int rc = load_broadcast_info(&g_setup.info, fd);
    close(fd);
    if (rc != 0 || !rtmp_ingest_address()) return false;
    // Only a reply decides; a pause keeps a dead link from spinning the CPU.
    g_setup.info.status_reply_seen = 0;
    for (;;) {
        broadcastList(&g_setup.info, &g_setup.creds);
        if (g_setup.info.status_reply_seen) break;
        sleep(1);
    }
    if (strcmp(g_setup.info.lifeCycleStatus, "live") != 0) {
        printf("lifeCycleStatus = %s\n", g_setup.info.lifeCycleStatus);
        return false;
    }
    if (KivoRtmp_init(1, g_setup.audio_mode) < 0) {
        fputs("Kivo RTMP stream init fail\n", stderr);
        KivoRtmp_release();  // what the failed init started must not outlive the run
        *result = kRunFailed;
        return true;
    }
    format_ingest_url();
    print_watch_line();
    *result = rtmpRun(g_setup.ingest_url, 0);
    // Take the publisher down as streaming mode does: the stream source's
    // event thread, the session monitor and the queued packets would otherwise
    // still be live while the process exits.
    KivoRtmp_release();
    return true;
}

// Runs `request` up to three times until `done` holds.
template <typename Request, typename Done>
bool try_three_times(Request request, Done done) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        request();
        if (done()) return true;
    }
    return false;
}

bool is(const char* field, const char* value) { return strcmp(field, value) == 0; }

}  // namespace

int youtube_live_run(void) {
    broadcast_info* info = &g_setup.info;
    oauth_credentials* creds = &g_setup.creds;

    // A stop or a power cut during an earlier write may have left a
    // temporary copy (of access_token.json: the tokens themselves).
    for (const char* stored : {YT_ACCESS_TOKEN_PATH, YT_BROADCAST_PATH, YT_CONFIG_PATH}) remove_stale_copies(stored);
    // Requests carry the client secret and the tokens: never over plain text.
    if (!service_bases_are_https()) return kRunFailed;
    if (!read_stored(YT_CLIENT_SECRET_PATH, [&](int fd) { return read_client_secret(creds, fd); },
                     "Retrieve client secret fail\n"))
        return kRunFailed;
    if (!read_stored(YT_ACCESS_TOKEN_PATH, [&](int fd) { return read_oauth_token(creds, fd); },
                     "Read oauth token fail\n"))
        return kRunFailed;
    if (sync_ntp_time() != 0) {
        fputs("Sync-up ntp time fail. Abort\n", stderr);
        return kRunFailed;
    }
    g_setup.audio_mode = get_config_setting();

    int resumed_status = 0;
    if (resume_if_live(&resumed_status)) return resumed_status;

    if (!try_three_times([&] { broadcastInsert(info, creds); }, [&] { return is(info->lifeCycleStatus, "created"); })) {
        fputs("broadcastInsert fail\n", stderr);
        return kRunFailed;
    }
    if (KivoRtmp_init(1, g_setup.audio_mode) < 0) {
        fputs("Kivo RTMP stream init fail\n", stderr);
        KivoRtmp_release();  // what the failed init started must not outlive the run
        return kRunFailed;
    }
    // From here until its thread runs the publisher is ours to take down: its
    // stream source and session monitor threads must not outlive the run.
    if (!try_three_times([&] { streamInsert(info, creds); }, [&] { return is(info->streamStatus, "ready"); })) {
        fputs("streamInsert fail\n", stderr);
        KivoRtmp_release();
        return kRunFailed;
    }
    if (!try_three_times([&] { broadcastBind(info, creds); }, [&] { return is(info->lifeCycleStatus, "ready"); })) {
        fputs("broadcastBind fail\n", stderr);
        KivoRtmp_release();
        return kRunFailed;
    }

    if (!rtmp_ingest_address()) {
        KivoRtmp_release();
        return kRunFailed;
    }
    format_ingest_url();
    fflush(stdout);
    if (pthread_create(&g_setup.publisher, nullptr, rtmp_publish_thread, g_setup.ingest_url) != 0) {
        fputs("pthread_create fail\n", stderr);
        KivoRtmp_release();
        return kRunFailed;
    }

    bool active = false;
    for (int poll = 0; poll < 4 && !active; ++poll) {
        streamList(info, creds);
        active = is(info->streamStatus, "active");
        if (!active) {
            puts("stream status is not active, probe again...");
            fflush(stdout);
            sleep(5);
        }
    }
    if (!active) {
        fputs("Timeout! Inactive, please check the upload stream\n", stderr);
        stop_publisher();
        return kRunFailed;
    }

    broadcastTransit(info, creds, "testing");
    sleep(5);
    bool starting = false;
    for (int attempt = 0; attempt < 4 && !starting; ++attempt) {
        broadcastTransit(info, creds, "live");
        starting = is(info->lifeCycleStatus, "liveStarting");
        if (!starting) sleep(5);
    }
    if (!starting) {
        fputs("Timeout! Transit fail, please check the upload stream\n", stderr);
        stop_publisher();
        return kRunFailed;
    }

    AtomicFile record;
    if (record.open(YT_BROADCAST_PATH)) {
        save_broadcast_info(info, record.file());
        if (record.commit() != 0) perror("Fail to save broadcast info");
    } else {
        fprintf(stderr, "Cannot open %s file\n", YT_BROADCAST_PATH);
        perror("Fail to save broadcast info");
    }
    print_watch_line();
    broadcastUpdate(info, creds);
    pthread_join(g_setup.publisher, nullptr);
    return 0;
}
