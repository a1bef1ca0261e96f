// The staged output of the table writers: a table is written beside its
// target and renamed over it once complete.
#include "TableFormats.hpp"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <type_traits>

namespace pravol {
namespace io {
namespace internal {

namespace {

// The system's reason for the last failure, in a message.
std::string reason_of(int error) {
    char text[256] = {0};
    // The GNU strerror_r returns its text, which may not be in the buffer.
    const auto shown = [&text](auto result) -> const char* {
        if constexpr (std::is_same_v<decltype(result), int>)
            return text;
        else
            return result;
    };
    return shown(::strerror_r(error, text, sizeof text));
}

}  // namespace

StagedOutput::~StagedOutput() {
    discard();
    if (folderFd_ >= 0) ::close(folderFd_);
}

bool StagedOutput::prepare(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        name_ = path;
        direct_ = true;
        directMode_ = info.st_mode;
        return true;
    }
    const auto fail = [this](const std::string& reason) {
        reason_ = reason;
        return false;
    };
    std::string target = path;
    bool exists = false;
    for (int links = 0;; ++links) {
        if (::lstat(target.c_str(), &info) != 0) break;
        if (!S_ISLNK(info.st_mode)) {
            exists = true;
            break;
        }
        if (links == 40) return fail(": " + reason_of(ELOOP));  // as the system's own limit on a chain of links
        std::vector<char> link(static_cast<std::size_t>(PATH_MAX) + 1);
        const ssize_t length = ::readlink(target.c_str(), link.data(), link.size());
        if (length <= 0 || static_cast<std::size_t>(length) >= link.size()) return fail("");
        const std::string to(link.data(), static_cast<std::size_t>(length));
        target = to[0] == '/' ? to : target.substr(0, target.rfind('/') + 1) + to;
    }
    if (exists && !S_ISREG(info.st_mode)) return fail("");  // replaced meanwhile
    if (exists && ::access(target.c_str(), W_OK) != 0) return fail(": " + reason_of(errno));
    const std::size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    base_ = target.substr(folder.size());
    if (base_.empty()) return fail("");
    folderShown_ = folder.empty() ? "." : folder.size() == 1 ? folder : folder.substr(0, folder.size() - 1);
    // The folder is held open and everything in it is named from it, by a
    // short name through /proc/self/fd where the system has one: so the
    // staging folder's longer name never makes a path too long that the
    // target's is not (PATH_MAX, the FITS library's 1024 bytes).
    folderFd_ = ::open(folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folderFd_ < 0) return fail(staging_failure("create a file beside it", errno));
    std::string prefix = "/proc/self/fd/" + std::to_string(folderFd_) + "/";
    if (::access(prefix.c_str(), F_OK) != 0) prefix = folder;
    // The name shows which file was being written, should a crash leave it.
    std::string pattern = prefix + "." + base_.substr(0, 32) + ".XXXXXX";
    if (::mkdtemp(&pattern[0]) == nullptr) return fail(staging_failure("create a file beside it", errno));
    replaces_ = exists;
    previous_ = info;
    stage_ = pattern.substr(prefix.size());
    part_ = stage_ + "/part";
    name_ = prefix + part_;
    staged_ = true;
    return true;
}

std::string StagedOutput::staging_failure(const char* step, int error) const {
    return "; a write needs to " + std::string(step) + ", in the folder " + folderShown_ + ", and that fails: " +
           reason_of(error);
}

bool StagedOutput::commit() {
    if (!staged_) return true;
    const int fd = ::openat(folderFd_, part_.c_str(), O_RDONLY | O_CLOEXEC);
    bool done = fd >= 0;
    if (done && replaces_) done = keep_owner_and_mode(fd);
    // A file system that cannot sync reports EINVAL; there is nothing more to wait for.
    if (done) done = ::fsync(fd) == 0 || errno == EINVAL;
    int error = done ? 0 : errno;
    if (fd >= 0 && ::close(fd) != 0 && done) done = false, error = errno;
    if (!done) {
        reason_ = "; the file written beside it, in the folder " + folderShown_ + ", cannot be brought to disk: " +
                  reason_of(error);
        discard();
        return false;
    }
    if (::renameat(folderFd_, part_.c_str(), folderFd_, base_.c_str()) != 0) {
        reason_ = staging_failure("rename the file written beside it over it", errno);
        discard();
        return false;
    }
    staged_ = false;
    ::unlinkat(folderFd_, stage_.c_str(), AT_REMOVEDIR);
    // Best effort: the rename has happened, and the target holds the new file.
    const int dir = ::openat(folderFd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
    ::unlinkat(folderFd_, part_.c_str(), 0);
    ::unlinkat(folderFd_, stage_.c_str(), AT_REMOVEDIR);
    staged_ = false;
}

}  // namespace internal
}  // namespace io
}  // namespace pravol
