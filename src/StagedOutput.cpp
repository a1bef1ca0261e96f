// The staged output of the table writers: a table is written beside its
// target and renamed over it once complete.
#include "TableFormats.hpp"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>

namespace pravol {
namespace io {
namespace internal {

bool StagedOutput::prepare(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        name_ = path;
        direct_ = true;
        directMode_ = info.st_mode;
        return true;
    }
    std::string target = path;
    bool exists = false;
    for (int links = 0;; ++links) {
        if (::lstat(target.c_str(), &info) != 0) break;
        if (!S_ISLNK(info.st_mode)) {
            exists = true;
            break;
        }
        if (links == 40) return false;  // as the system's own limit on a chain of links
        std::vector<char> link(static_cast<std::size_t>(PATH_MAX) + 1);
        const ssize_t length = ::readlink(target.c_str(), link.data(), link.size());
        if (length <= 0 || static_cast<std::size_t>(length) >= link.size()) return false;
        const std::string to(link.data(), static_cast<std::size_t>(length));
        target = to[0] == '/' ? to : target.substr(0, target.rfind('/') + 1) + to;
    }
    if (exists && !S_ISREG(info.st_mode)) return false;  // replaced meanwhile
    if (exists && ::access(target.c_str(), W_OK) != 0) return false;
    const std::size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    const std::string base = target.substr(folder.size());
    if (base.empty()) return false;
    // The name shows which file was being written, should a crash leave it.
    std::string pattern = folder + "." + base.substr(0, 32) + ".XXXXXX";
    if (::mkdtemp(&pattern[0]) == nullptr) return false;
    replaces_ = exists;
    previous_ = info;
    target_ = target;
    folder_ = pattern;
    name_ = folder_ + "/part";
    staged_ = true;
    return true;
}

bool StagedOutput::commit() {
    if (!staged_) return true;
    const int fd = ::open(name_.c_str(), O_RDONLY | O_CLOEXEC);
    bool done = fd >= 0;
    if (done && replaces_) done = keep_owner_and_mode(fd);
    // A file system that cannot sync reports EINVAL; there is nothing more to wait for.
    if (done) done = ::fsync(fd) == 0 || errno == EINVAL;
    if (fd >= 0) done = ::close(fd) == 0 && done;
    done = done && ::rename(name_.c_str(), target_.c_str()) == 0;
    if (!done) {
        discard();
        return false;
    }
    staged_ = false;
    ::rmdir(folder_.c_str());
    // Best effort: the rename has happened, and the target holds the new file.
    const std::size_t slash = target_.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : target_.substr(0, slash + 1);
    const int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

bool StagedOutput::keep_owner_and_mode(int fd) const {
    struct stat now {};
    if (::fstat(fd, &now) != 0) return false;
    bool owner = now.st_uid == previous_.st_uid;
    bool group = now.st_gid == previous_.st_gid;
    if ((!owner || !group) && ::fchown(fd, previous_.st_uid, previous_.st_gid) == 0) owner = group = true;
    if (!group && ::fchown(fd, static_cast<uid_t>(-1), previous_.st_gid) == 0) group = true;
    mode_t mode = previous_.st_mode & 07777;
    if (!owner) mode &= ~static_cast<mode_t>(S_ISUID);
    if (!group) mode &= ~static_cast<mode_t>(S_ISGID);
    // A file system that keeps no permission bits refuses to set them.
    return ::fchmod(fd, mode) == 0 || errno == EPERM || errno == EOPNOTSUPP;
}

void StagedOutput::discard() {
    if (!staged_) return;
    ::unlink(name_.c_str());
    ::rmdir(folder_.c_str());
    staged_ = false;
}

}  // namespace internal
}  // namespace io
}  // namespace pravol
