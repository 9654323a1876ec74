// jpeg_qr_decoder PATH: provisions the camera from the QR code in a JPEG.
#include <cstdio>
#include <cstdlib>

#include "durable_file.h"
#include "jpeg_qr.h"
#include "process_guard.h"
#include "provision_file.h"

int main(int argc, char** argv) {
    process_guard_init();
    remove_stale_copies(PROVISION_FILE_PATH);  // left by a write that was interrupted
    int start = get_time_ms();
    if (argc < 2) {
        std::puts("param error!");
        send_zbar_error();
        return -1;
    }
    std::puts("enter zbar!");
    unsigned char* image = nullptr;
    int width = 0, height = 0;
    if (jpeg_decode(argv[1], &image, &width, &height) <= 0 || !image) {
        std::puts("decode jpg failed!");
        send_zbar_error();
        std::free(image);
        return -1;
    }
    int decoded = get_time_ms();
    std::printf("======jpeg prase time %d\n", decoded - start);
    qr_scan_gray(image, width, height);
    std::printf("======zbar prase time %d\n", get_time_ms() - decoded);
    std::free(image);
    return 0;
}
