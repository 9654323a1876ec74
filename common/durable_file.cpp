/*
 * Puts an atomically written file in place and clears the copies that interrupted writes left
 * behind; both functions work in the folder that folder_of derives from the target path.
 */
#include "durable_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

constexpr time_t kFreshSeconds = 10;

std::string folder_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // For "a/b.conf" this gives "a", for "/b.conf" it gives "/", and for a bare "b.conf" it gives
    // the current folder.
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool mkstemp_suffix(const char* s) {
    for (int i = 0; i < 6; i++) {
        char c = s[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!ok) return false;
    }
    return s[6] == '\0';
}

}  // namespace

int durable_rename(const char* tmp, const char* path) {
    if (rename(tmp, path) != 0) return -1;
    // A failed folder sync is ignored, so errno goes back to the value it had after the successful
    // rename.
    int saved = errno;
    int dir = open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    errno = saved;
    return 0;
}

int remove_stale_copies(const char* path) {
    const std::string full = path;
    const std::string folder = folder_of(full);
    // With no slash, rfind gives npos and npos + 1 wraps to 0, so "cfg" yields the prefix "cfg.".
    const std::string prefix = full.substr(full.rfind('/') + 1) + ".";
    DIR* d = opendir(folder.c_str());
    if (!d) return 0;
    const time_t now = time(nullptr);
    int removed = 0;
    while (dirent* e = readdir(d)) {
        if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0 ||
            !mkstemp_suffix(e->d_name + prefix.size()))
            continue;
        struct stat st;
        // Symlinks are examined themselves rather than their targets, so they fail S_ISREG and are
        // left in place.
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != geteuid())
            continue;
        time_t age = now - st.st_mtime;
        if (age <= kFreshSeconds && age >= -kFreshSeconds) continue;
        if (unlinkat(dirfd(d), e->d_name, 0) == 0) removed++;
    }
    closedir(d);
    return removed;
}
