// Whole-process CPU time (user + system) of jpeg_qr_decoder against zbarimg
// on one 12-megapixel colour JPEG holding one QR code, measured in the same
// run; prints the median of each and their ratio (target: at most 0.5).
//
// Runs as root in a private mount namespace: /tmp (where the decoder writes
// its provisioning file) and the firmware script folder are private tmpfs
// mounts, the scripts being empty stand-ins.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Runs argv to completion; CPU seconds of the child, or -1 on failure.
double cpu_of(const std::vector<std::string>& args, int* status = nullptr) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int st = 0;
    rusage ru{};
    if (wait4(pid, &st, 0, &ru) != pid) return -1;
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

bool private_paths() {
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    if (mount("tmpfs", "/tmp", "tmpfs", 0, "size=256m,mode=1777") != 0) return false;
    mkdir("/usr/local/share/script", 0755);
    if (mount("tmpfs", "/usr/local/share/script", "tmpfs", 0, "size=1m") != 0) return false;
    for (const char* n : {"/usr/local/share/script/zbar_ok.sh", "/usr/local/share/script/sendtortos.sh"}) {
        FILE* f = std::fopen(n, "w");
        if (!f) return false;
        std::fputs("#!/bin/sh\nexit 0\n", f);
        std::fclose(f);
        chmod(n, 0755);
    }
    return true;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    if (rounds < 1) rounds = 1;
    if (!private_paths()) {
        std::fprintf(stderr, "bench_jpeg_qr: needs root for a private mount namespace\n");
        return 2;
    }
    const std::string png = "/tmp/bench_code.png", jpg = "/tmp/bench_12mp.jpg";
    const std::string text =
        R"({"SSID":"benchnet","pwd":"benchpass","name":"cam","resolution":"1080P","rate":"3M","retry":"1","rtmpurl":"rtmp://127.0.0.1/live/bench"})";
    int st = 0;
    if (cpu_of({"/usr/bin/qrencode", "-s", "16", "-m", "4", "-o", png, text}, &st) < 0 || st != 0 ||
        cpu_of({"/usr/bin/convert", png, "-background", "#4070b0", "-gravity", "center", "-extent",
                "4000x3000", "-type", "TrueColor", "-quality", "90", jpg},
               &st) < 0 ||
        st != 0) {
        std::fprintf(stderr, "bench_jpeg_qr: cannot make the picture (qrencode, imagemagick)\n");
        return 2;
    }
    std::vector<double> ours, peer;
    for (int i = 0; i < rounds; i++) {
        double a = cpu_of({KIVO_JPEG_QR_DECODER, jpg}, &st);
        if (a < 0 || st != 0) {
            std::fprintf(stderr, "bench_jpeg_qr: jpeg_qr_decoder failed (%d)\n", st);
            return 1;
        }
        // The decoder must really have read the code, or the timing means nothing.
        FILE* f = std::fopen("/tmp/rtmp_info.conf", "r");
        if (!f) {
            std::fprintf(stderr, "bench_jpeg_qr: jpeg_qr_decoder did not read the code\n");
            return 1;
        }
        std::fclose(f);
        std::remove("/tmp/rtmp_info.conf");
        double b = cpu_of({"/usr/bin/zbarimg", "-q", jpg}, &st);
        if (b < 0 || st != 0) {
            std::fprintf(stderr, "bench_jpeg_qr: zbarimg failed (%d)\n", st);
            return 1;
        }
        ours.push_back(a);
        peer.push_back(b);
    }
    double a = median(ours), b = median(peer);
    std::printf("12-megapixel JPEG, one QR code, median of %d runs (CPU seconds, user+system)\n", rounds);
    std::printf("  jpeg_qr_decoder  %.3f\n", a);
    std::printf("  zbarimg          %.3f\n", b);
    std::printf("  ratio            %.2f (target <= 0.50)\n", b > 0 ? a / b : 0.0);
    return 0;
}
