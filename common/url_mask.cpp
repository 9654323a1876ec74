#include "url_mask.h"

namespace {

const char kMask[] = "****";

}  // namespace

std::string url_mask_key(const char* url) {
    if (!url) return "(null)";
    const std::string s(url);
    const size_t scheme = s.find("://");
    const size_t from = scheme == std::string::npos ? 0 : scheme + 3;

    // The key is the last non-empty path element; a query (which may hold a
    // slash or a token of its own) and trailing slashes go with it.
    size_t key = std::string::npos;
    const size_t path_start = s.find('/', from);
    if (path_start != std::string::npos) {
        size_t end = s.find('?', path_start);
        if (end == std::string::npos) end = s.size();
        while (end > path_start + 1 && s[end - 1] == '/') end--;
        const size_t last = s.rfind('/', end - 1);
        if (last + 1 < end) key = last + 1;
    }

    // The user part (user name and password) ends at the last '@' before the
    // key: FFmpeg takes the last '@' of the host part, and a '/' typed into a
    // password must not let the rest of it show. An '@' in an application
    // name hides more than the user part, never less.
    size_t visible_end = key;
    if (key == std::string::npos) {
        visible_end = s.find('?', from);
        if (visible_end == std::string::npos) visible_end = s.size();
    }
    size_t at = visible_end > from ? s.rfind('@', visible_end - 1) : std::string::npos;
    if (at == std::string::npos || at <= from) at = from;  // no user part, or an empty one

    std::string shown = s.substr(0, from);
    if (at > from) shown += kMask;
    if (key == std::string::npos) return shown + s.substr(at);
    return shown + s.substr(at, key - at) + kMask;
}
