/*
 * Makes sure the clock is plausible, meaning the current local time is not before a fixed year and
 * month. When it is not, it runs ntpd against one of eight numbered servers, moving through them
 * until the clock looks right or seven attempts have failed. The clock reader and the sleep are
 * held in g_ntp so tests can replace them.
 */
#include "ntp_sync.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "youtube_settings.h"

namespace {

int system_clock(struct timeval* tv) { return gettimeofday(tv, nullptr); }

struct ntp_sync_state {
    // Both can be replaced through the setters below; a null argument restores the system
    // function.
    int (*now)(struct timeval*) = system_clock;
    unsigned (*pause)(unsigned) = sleep;
} g_ntp;

// Plausible from April 2015 on; prints the year and month it found.
bool clock_plausible(bool report) {
    struct timeval tv;
    g_ntp.now(&tv);
    time_t t = tv.tv_sec;
    struct tm tm;
    localtime_r(&t, &tm);
    char year_text[64], month_text[64];
    strftime(year_text, sizeof year_text, "%Y", &tm);
    strftime(month_text, sizeof month_text, "%m", &tm);
    int year = atoi(year_text);
    int month = atoi(month_text);
    if (report) printf("year= %d, month=%d\n", year, month);
    return year > 2015 || (year == 2015 && month >= 4);
}

}  // namespace

void ntp_sync_set_clock(int (*now)(struct timeval*)) { g_ntp.now = now ? now : system_clock; }
void ntp_sync_set_sleep(unsigned (*pause)(unsigned)) { g_ntp.pause = pause ? pause : sleep; }

int sync_ntp_time(void) {
    srand(static_cast<unsigned>(time(nullptr)));
    // Picks a starting server from 0 to 7; each retry moves to the next one, wrapping from 7 to 0.
    int index = rand() & 7;
    // Server names are checked host names (see the settings), safe in a shell
    // command; the command carries them whole, however long.
    std::string command = std::string("ntpd -q -p ") + ntp_server(index);
    if (clock_plausible(true)) return 0;
    puts("The ntp time is not synchronized, we need to sync it now. Please wait...");
    for (int attempt = 0; attempt < 7; ++attempt) {
        fflush(stdout);
        // The exit status of ntpd is ignored; only the clock check after the pause counts.
        if (system(command.c_str()) != 0) {}  // only the clock decides
        g_ntp.pause(5);
        if (clock_plausible(false)) {
            if (system("killall ntpd") != 0) {}
            return 0;
        }
        index = (index + 1) & 7;
        printf("Try index %d, %s\n", index, ntp_server(index));
        command = std::string("ntpd -q -p ") + ntp_server(index);
    }
    puts("Fail to synchronize ntp time. Please make sure the device is connected to internet.");
    return -1;
}
