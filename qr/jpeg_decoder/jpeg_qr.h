// jpeg_qr_decoder: decodes a JPEG picture, scans its luma for a QR code,
// writes the code's fields to the provisioning file and reports the outcome
// through the firmware scripts.
#pragma once

#include <cstddef>
#include <string>

#define JPEG_QR_FIELD_MAX 64
#define JPEG_QR_URL_MAX 4096
// A picture is refused before anything large is allocated when its header
// claims more pixels than this: well beyond any camera sensor, while a few
// bytes of header can claim 65500 x 65500.
#define JPEG_QR_MAX_PIXELS 64000000u
// What libjpeg itself may take (whole-picture buffers of a progressive or
// multi-scan picture); past it the picture fails to decode.
#define JPEG_QR_LIBJPEG_MEMORY (64L * 1024 * 1024)
#define JPEG_QR_SCRIPT_ERROR "/usr/local/share/script/sendtortos.sh 2"
#define JPEG_QR_SCRIPT_OK "/usr/local/share/script/zbar_ok.sh"

// Fields of the last code read; a field not accepted is empty.
struct jpeg_qr_fields {
    char ssid[JPEG_QR_FIELD_MAX + 1];
    char pwd[JPEG_QR_FIELD_MAX + 1];
    char name[JPEG_QR_FIELD_MAX + 1];
    char resolution[JPEG_QR_FIELD_MAX + 1];
    char rate[JPEG_QR_FIELD_MAX + 1];
    char retry[JPEG_QR_FIELD_MAX + 1];
    char rtmpurl[JPEG_QR_URL_MAX + 1];
};
extern jpeg_qr_fields g_jpeg_qr_fields;

int send_zbar_error(void);
int get_time_ms(void);
// Luma of the picture as width x height packed bytes (freed by the caller);
// returns width x height, or -1 (also for a picture above
// JPEG_QR_MAX_PIXELS, with a line saying so).
int jpeg_decode(const char* path, unsigned char** image, int* width, int* height);
void qr_scan_gray(const unsigned char* image, int width, int height);
// 0 when SSID, pwd and rtmpurl were read and every value may go into the
// provisioning file as it is (provision_value_ok); -1 otherwise.
int qr_parse_fields(const char* text);
// `key` is a plain word; `buffer` holds JPEG_QR_URL_MAX + 1 bytes for
// "rtmpurl" and JPEG_QR_FIELD_MAX + 1 for every other key.
int qr_extract_value(const char* text, char* buffer, const char* key);
// The code text as it may be printed (qr_text_for_log): the value
// qr_extract_value would read for "pwd" left out and the stream key of the
// one it would read for "rtmpurl" masked; a value without a closing quote
// runs to the end of the text.
std::string jpeg_qr_shown_text(const char* text);
