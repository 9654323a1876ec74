// One zbar pass over a packed 8-bit grey picture: the scanner (all
// symbologies on) and the image are made for the pass and destroyed with it.
#pragma once

#include <zbar.h>

class zbar_pass {
public:
    zbar_pass(const unsigned char* grey, unsigned width, unsigned height)
        : scanner_(zbar::zbar_image_scanner_create()), image_(zbar::zbar_image_create()) {
        zbar::zbar_image_scanner_set_config(scanner_, zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 1);
        zbar::zbar_image_set_format(image_, zbar_fourcc('Y', '8', '0', '0'));
        zbar::zbar_image_set_size(image_, width, height);
        // The picture stays the caller's: no clean-up handler.
        zbar::zbar_image_set_data(image_, grey, static_cast<unsigned long>(width) * height, nullptr);
    }
    ~zbar_pass() {
        zbar::zbar_image_destroy(image_);
        zbar::zbar_image_scanner_destroy(scanner_);
    }
    zbar_pass(const zbar_pass&) = delete;
    zbar_pass& operator=(const zbar_pass&) = delete;

    int scan() { return zbar::zbar_scan_image(scanner_, image_); }
    const zbar::zbar_symbol_t* first() const { return zbar::zbar_image_first_symbol(image_); }
    static const zbar::zbar_symbol_t* next(const zbar::zbar_symbol_t* s) {
        return zbar::zbar_symbol_next(s);
    }
    static const char* data(const zbar::zbar_symbol_t* s) { return zbar::zbar_symbol_get_data(s); }
    static int type(const zbar::zbar_symbol_t* s) { return zbar::zbar_symbol_get_type(s); }
    static const char* type_name(int type) {
        return zbar::zbar_get_symbol_name(static_cast<zbar::zbar_symbol_type_t>(type));
    }
    static constexpr int kQrCode = zbar::ZBAR_QRCODE;

private:
    zbar::zbar_image_scanner_t* scanner_;
    zbar::zbar_image_t* image_;
};
