/*
 * Builds the provisioning text from the values of an accepted code and puts it in place as a
 * whole. Each writer first screens every value with provision_value_ok, then joins the fixed head
 * lines and one element per value in a fixed order. It hands the result to provision_replace,
 * which writes a private temporary copy, syncs it and renames it over the file.
 */
#include "provision_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <vector>

#include "durable_file.h"

namespace {

// The three fixed lines: the camera always joins as a station with a fixed
// address, whatever network the code names.
const char kHead[] =
    "<mode>sta</mode>\n"
    "<ipaddress>192.168.31.199</ipaddress>\n"
    "<gateway>192.168.31.1</gateway>\n";

// A null value gives an empty element. The value goes in with no escaping, which is why every
// value is screened before any text is built.
std::string element(const char* tag, const char* value) {
    std::string s = "<";
    s += tag;
    s += ">";
    s += value ? value : "";
    s += "</";
    s += tag;
    s += ">\n";
    return s;
}

// Loops because write may take only part of the text. EINTR is retried, and a write of zero bytes
// counts as failure so the loop cannot spin.
bool write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool ascii_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A null value passes, since element writes it as an empty element.
bool all_ok(std::initializer_list<const char*> values) {
    for (const char* v : values)
        if (v && !provision_value_ok(v)) return false;
    return true;
}

}  // namespace

bool provision_value_ok(const char* value) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(value); *p; p++) {
        if (*p < 0x20 || *p == 0x7F) return false;
        // A '<' followed by a space, a digit or the end of the value is kept: 'a<3' passes and
        // 'a<b' does not.
        if (*p == '<' && (p[1] == '/' || ascii_letter(p[1]))) return false;
    }
    return true;
}

int provision_replace(const std::string& path, const std::string& text) {
    std::vector<char> tmpl(path.begin(), path.end());
    static const char kSuffix[] = ".XXXXXX";
    // The temporary name is the path plus six random characters, so it sits in the same directory
    // and the rename stays within one file system.
    tmpl.insert(tmpl.end(), kSuffix, kSuffix + sizeof(kSuffix));  // with its zero byte
    int fd = mkostemp(tmpl.data(), O_CLOEXEC);  // mode 0600, never follows a planted link
    if (fd < 0) return -1;
    // fsync comes before the rename, so the new name never points at data not yet on disk.
    bool ok = fchmod(fd, 0600) == 0 && write_all(fd, text) && fsync(fd) == 0;
    if (close(fd) != 0) ok = false;
    if (!ok || durable_rename(tmpl.data(), path.c_str()) != 0) {
        unlink(tmpl.data());
        return -1;
    }
    return 0;
}

int provision_write_preview(const char* ssid, const char* psk, const char* res, const char* rate,
                            const char* url) {
    if (!all_ok({ssid, psk, res, rate, url})) return -1;
    std::string text = kHead;
    text += element("ssid", ssid);
    text += element("psk", psk);
    text += element("resolution", res);
    text += element("rate", rate);
    text += element("rtmpurl", url);
    return provision_replace(PROVISION_FILE_PATH, text);
}

int provision_write_jpeg(const char* ssid, const char* psk, const char* name, const char* res,
                         const char* rate, const char* retry, const char* url) {
    if (!all_ok({ssid, psk, name, res, rate, retry, url})) return -1;
    std::string text = kHead;
    text += element("ssid", ssid);
    text += element("psk", psk);
    text += element("name", name);
    text += element("resolution", res);
    text += element("rate", rate);
    text += element("retry", retry);
    text += element("rtmpurl", url);
    return provision_replace(PROVISION_FILE_PATH, text);
}
