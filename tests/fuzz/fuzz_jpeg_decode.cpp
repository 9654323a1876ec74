// JPEG decoding of the tool on any file, with frame headers claiming any
// size: a picture is either refused or handed out whole, within the pixel
// limit. libjpeg's own buffers stay under its memory cap; the fuzzer's RSS
// limit catches anything that grows past both.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz_support.h"
#include "jpeg_qr.h"

namespace {
int g_fd = -1;  // the input as a file: the decoder reads a path
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_fd = memfd_create("jpeg_input", MFD_CLOEXEC);
    if (g_fd < 0) std::abort();
    kfz::quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (ftruncate(g_fd, 0) != 0 || pwrite(g_fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", g_fd);
    unsigned char* image = nullptr;
    int width = 0, height = 0;
    int r = jpeg_decode(path, &image, &width, &height);
    if (r > 0) {
        if (!image || width <= 0 || height <= 0) std::abort();
        unsigned long long pixels = static_cast<unsigned long long>(width) * static_cast<unsigned>(height);
        if (pixels != static_cast<unsigned long long>(r) || pixels > JPEG_QR_MAX_PIXELS) std::abort();
        // Every byte handed out is readable (rows not delivered are zero).
        volatile unsigned char sink = image[0] ^ image[pixels - 1];
        (void)sink;
    }
    std::free(image);
    return 0;
}
