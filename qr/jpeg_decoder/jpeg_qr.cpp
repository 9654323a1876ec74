#include "jpeg_qr.h"

#include <sys/time.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
#include <jpeglib.h>
}

#include "provision_file.h"
#include "qr_payload.h"
#include "zbar_pass.h"

jpeg_qr_fields g_jpeg_qr_fields;

namespace {

struct decode_error_mgr {
    jpeg_error_mgr pub;
    jmp_buf recover;
};

// libjpeg's fatal error: let the library print its message, then unwind to
// the recovery point of jpeg_decode.
void decode_error_exit(j_common_ptr cinfo) {
    decode_error_mgr* err = reinterpret_cast<decode_error_mgr*>(cinfo->err);
    (*cinfo->err->output_message)(cinfo);
    longjmp(err->recover, 1);
}

int run_script(const char* cmd) {
    std::fflush(stdout);  // keep our lines ahead of the script's
    return std::system(cmd);
}

}  // namespace

int send_zbar_error(void) {
    std::puts("Send zbar error msg to rtos!");
    return run_script(JPEG_QR_SCRIPT_ERROR);
}

int get_time_ms(void) {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<int>(static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000);
}

int jpeg_decode(const char* path, unsigned char** image, int* width, int* height) {
    std::FILE* fp = std::fopen(path, "rbe");
    if (!fp) {
        std::printf("Can't open %s\n", path);
        return -1;
    }
    jpeg_decompress_struct cinfo;
    decode_error_mgr jerr;
    unsigned char* volatile grey = nullptr;
    cinfo.err = jpeg_std_error(&jerr.pub);
    jerr.pub.error_exit = decode_error_exit;
    if (setjmp(jerr.recover)) {
        jpeg_destroy_decompress(&cinfo);
        std::fclose(fp);
        std::free(grey);
        return -1;
    }
    jpeg_create_decompress(&cinfo);  // with the linked library's own version and size
    cinfo.mem->max_memory_to_use = JPEG_QR_LIBJPEG_MEMORY;
    jpeg_stdio_src(&cinfo, fp);
    jpeg_read_header(&cinfo, TRUE);
    // The size comes from a header of a few bytes: bound it before the
    // library sets up its buffers and before the picture is allocated. The
    // bound also keeps the byte count handed out within an int, and the
    // product within the camera's 32-bit size_t.
    const unsigned long long pixels =
        static_cast<unsigned long long>(cinfo.image_width) * cinfo.image_height;
    if (pixels == 0 || pixels > JPEG_QR_MAX_PIXELS) {
        std::printf("picture of %u x %u pixels refused: more than %u pixels\n", cinfo.image_width,
                    cinfo.image_height, JPEG_QR_MAX_PIXELS);
        jpeg_destroy_decompress(&cinfo);
        std::fclose(fp);
        return -1;
    }
    // Only the luma is wanted. For a YCbCr picture the library hands out its
    // Y plane unchanged when asked for grey, skipping the chroma transforms;
    // any other picture is asked for YCbCr and so fails as it must.
    cinfo.out_color_space = cinfo.jpeg_color_space == JCS_YCbCr ? JCS_GRAYSCALE : JCS_YCbCr;
    jpeg_start_decompress(&cinfo);

    // Unscaled: the output has the size checked above.
    const size_t w = cinfo.output_width;
    const size_t h = cinfo.output_height;
    grey = static_cast<unsigned char*>(std::calloc(w * h, 1));
    if (!grey) {
        jpeg_destroy_decompress(&cinfo);
        std::fclose(fp);
        return -1;
    }
    bool complete = true;
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW rows[16];
        JDIMENSION want = cinfo.output_height - cinfo.output_scanline;
        if (want > 16) want = 16;
        for (JDIMENSION i = 0; i < want; i++) rows[i] = grey + (cinfo.output_scanline + i) * w;
        if (jpeg_read_scanlines(&cinfo, rows, want) == 0) {
            complete = false;  // the rows not read stay zero
            break;
        }
    }
    if (complete) jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    std::fclose(fp);
    *image = grey;
    *width = static_cast<int>(w);
    *height = static_cast<int>(h);
    return static_cast<int>(w * h);
}

int qr_extract_value(const char* text, char* buffer, const char* key) {
    const char* k = std::strstr(text, key);
    if (!k) {
        std::printf("can't find %s in source data!\n", key);
        return -1;
    }
    const char* s = std::strstr(k, "\":\"");
    if (!s) {
        std::puts("get data1 error!");
        return -1;
    }
    const char* b = s + 3;
    const char* e = std::strchr(b, '"');
    if (!e) {
        std::printf("%s get data2 error!\n", key);
        return -1;
    }
    size_t len = static_cast<size_t>(e - b);
    if (std::strcmp(key, "rtmpurl") == 0) {
        if (len > JPEG_QR_URL_MAX) {
            std::printf("get url len error:%d!\n", static_cast<int>(len));
            return -1;
        }
    } else if (len > JPEG_QR_FIELD_MAX) {
        std::printf("get data len error:%d!\n", static_cast<int>(len));
        return -1;
    }
    std::memcpy(buffer, b, len);
    buffer[len] = '\0';
    return static_cast<int>(len);
}

int qr_parse_fields(const char* text) {
    jpeg_qr_fields& f = g_jpeg_qr_fields;
    std::memset(&f, 0, sizeof(f));
    if (qr_extract_value(text, f.ssid, "SSID") < 1) {
        std::memset(f.ssid, 0, sizeof(f.ssid));
        std::puts("Get SSID Failed!");
        return -1;
    }
    if (qr_extract_value(text, f.pwd, "pwd") < 1) {
        std::memset(f.pwd, 0, sizeof(f.pwd));
        std::puts("Get pwd Failed!");
        return -1;
    }
    struct optional { char* buf; const char* key; const char* line; bool empty_ok; };
    const optional opts[] = {
        {f.name, "name", "Get name Failed!", false},
        {f.resolution, "resolution", "Get resolution Failed!", false},
        {f.rate, "rate", "Get rate Failed!", false},
        {f.retry, "retry", "Get retry Failed!", true},
    };
    for (const optional& o : opts) {
        int n = qr_extract_value(text, o.buf, o.key);
        if (n < 0 || (n == 0 && !o.empty_ok)) std::puts(o.line);
    }
    if (qr_extract_value(text, f.rtmpurl, "rtmpurl") < 1) {
        f.rtmpurl[0] = '\0';
        std::puts("Get rtmpurl Failed!");
        return -1;
    }
    // A code that holds a value able to open or close an element of the
    // provisioning file is refused as a whole.
    const struct {
        const char* key;
        const char* value;
    } written[] = {{"SSID", f.ssid}, {"pwd", f.pwd},     {"name", f.name},      {"resolution", f.resolution},
                   {"rate", f.rate}, {"retry", f.retry}, {"rtmpurl", f.rtmpurl}};
    for (const auto& w : written) {
        if (!provision_value_ok(w.value)) {
            std::printf("Value of %s refused: control byte or tag!\n", w.key);
            return -1;
        }
    }
    return 0;
}

namespace {

// Where the value of `key` lies as qr_extract_value finds it.
qr_span value_span(const char* text, const char* key) {
    const char* k = std::strstr(text, key);
    const char* sep = k ? std::strstr(k, "\":\"") : nullptr;
    if (!sep) return {false, 0, 0};
    size_t b = static_cast<size_t>(sep + 3 - text);
    const char* e = std::strchr(sep + 3, '"');
    return {true, b, e ? static_cast<size_t>(e - text) : std::strlen(text)};
}

}  // namespace

std::string jpeg_qr_shown_text(const char* text) {
    return qr_text_for_log(text, value_span(text, "pwd"), value_span(text, "rtmpurl"));
}

void qr_scan_gray(const unsigned char* image, int width, int height) {
    zbar_pass pass(image, static_cast<unsigned>(width), static_cast<unsigned>(height));
    int result = pass.scan();
    if (result < 0) {
        usleep(5000);
        std::printf("zbar_scan_image Failed! scan_result:%d\n", result);
        send_zbar_error();
        return;
    }
    int count = 0;
    for (auto* sym = pass.first(); sym; sym = zbar_pass::next(sym)) {
        const char* data = zbar_pass::data(sym);
        int type = zbar_pass::type(sym);
        std::printf("data = %s, decoded = %s, %d, %d\n", jpeg_qr_shown_text(data).c_str(),
                    zbar_pass::type_name(type), type & 0xff, zbar_pass::kQrCode);
        if (data[0] == '\0' || (type & 0xff) != zbar_pass::kQrCode) continue;
        if (qr_parse_fields(data) != 0) {
            std::puts("Prase data Failed!");
            send_zbar_error();
            return;
        }
        const jpeg_qr_fields& f = g_jpeg_qr_fields;
        if (provision_write_jpeg(f.ssid, f.pwd, f.name, f.resolution, f.rate, f.retry,
                                 f.rtmpurl) != 0) {
            std::puts("can't open rtmp_info.conf!");
            send_zbar_error();
            return;
        }
        count++;
    }
    if (count == 0) {
        std::puts("there is no data in pic!");
        send_zbar_error();
    } else if (count > 1) {
        std::puts("there is more than one data in pic!");
        send_zbar_error();
    }
    run_script(JPEG_QR_SCRIPT_OK);
}
