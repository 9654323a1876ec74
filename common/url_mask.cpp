#include "url_mask.h"

std::string url_mask_key(const char* url) {
    if (!url) return "(null)";
    std::string s(url);
    size_t scheme = s.find("://");
    size_t path_start = s.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    if (path_start == std::string::npos) return s;
    // The key is the last non-empty path element; a query (which may hold a
    // slash or a token of its own) and trailing slashes go with it.
    size_t end = s.find('?', path_start);
    if (end == std::string::npos) end = s.size();
    while (end > path_start + 1 && s[end - 1] == '/') end--;
    size_t last = s.rfind('/', end - 1);
    if (last + 1 >= end) return s;  // no path element at all
    return s.substr(0, last + 1) + "****";
}
