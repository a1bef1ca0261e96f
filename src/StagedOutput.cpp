// The staged output of the table writers: a table is written beside its
// target and renamed over it once complete, or in place where its folder
// takes no new file or refuses the rename.
#include "TableFormats.hpp"

#include "pravol/Support.hpp"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace pravol {
namespace io {
namespace internal {

std::string system_reason(int error) {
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

std::string reason_suffix(int error) { return error != 0 ? ": " + system_reason(error) : ""; }

namespace {

// Writes the bytes at the file's offset; 0, or the system's reason for a failure.
int write_all(int fd, const unsigned char* data, std::size_t size) {
    for (std::size_t done = 0; done < size;) {
        const ssize_t written = ::write(fd, data + done, size - done);
        if (written >= 0)
            done += static_cast<std::size_t>(written);
        else if (errno != EINTR)
            return errno;
    }
    return 0;
}

}  // namespace

StagedOutput::~StagedOutput() {
    discard();
    if (targetFd_ >= 0) ::close(targetFd_);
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
        if (links == 40) return fail(": " + system_reason(ELOOP));  // as the system's own limit on a chain of links
        std::vector<char> link(static_cast<std::size_t>(PATH_MAX) + 1);
        const ssize_t length = ::readlink(target.c_str(), link.data(), link.size());
        if (length <= 0 || static_cast<std::size_t>(length) >= link.size()) return fail("");
        const std::string to(link.data(), static_cast<std::size_t>(length));
        target = to[0] == '/' ? to : target.substr(0, target.rfind('/') + 1) + to;
    }
    if (exists && !S_ISREG(info.st_mode)) return fail("");  // replaced meanwhile
    if (exists && ::access(target.c_str(), W_OK) != 0) return fail(": " + system_reason(errno));
    const std::size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    base_ = target.substr(folder.size());
    // The reason a plain open gives: an empty name names nothing, and one
    // that ends in '/' names a folder, in a folder that must exist.
    if (base_.empty()) {
        if (target.empty()) return fail(": " + system_reason(ENOENT));
        const std::string named = target.substr(0, target.find_last_not_of('/') + 1);
        const std::size_t parent = named.rfind('/');
        struct stat folderInfo {};
        const std::string within = parent == std::string::npos ? "." : named.substr(0, parent + 1);
        return fail(": " + system_reason(::stat(within.c_str(), &folderInfo) != 0 ? errno : EISDIR));
    }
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
    if (::mkdtemp(&pattern[0]) == nullptr) {
        const int error = errno;
        // A folder that takes no new file still lets a file in it be written
        // in place, where the caller may write that file.
        if (exists && (error == EACCES || error == EPERM || error == EROFS)) {
            // Opened now, not cut, so that a file that cannot be written
            // fails before anything is built for it.
            targetFd_ = ::openat(folderFd_, base_.c_str(), O_WRONLY | O_CLOEXEC);
            if (targetFd_ < 0) return fail(": " + system_reason(errno));
            inPlace_ = true;
            name_ = prefix + base_;
            return true;
        }
        return fail(staging_failure("create a file beside it", error));
    }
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
           system_reason(error);
}

bool StagedOutput::overwrite(const void* data, std::size_t size) {
    // Written over from its start, then cut to the new length: the file is
    // damaged only once a byte has been written.
    int error = write_all(targetFd_, static_cast<const unsigned char*>(data), size);
    if (error == 0 && ::ftruncate(targetFd_, static_cast<off_t>(size)) != 0) error = errno;
    if (error == 0) return true;
    reason_ = ": " + system_reason(error) +
              "; the file was written in place, as its folder takes no new file, and is left damaged";
    return false;
}

bool StagedOutput::commit() {
    if (inPlace_) {
        // The target holds the new file, which has only to reach the disk.
        bool done = ::fsync(targetFd_) == 0 || errno == EINVAL;
        int error = errno;
        if (::close(targetFd_) != 0 && done) done = false, error = errno;
        targetFd_ = -1;
        if (!done) reason_ = "; the file, written in place, cannot be brought to disk: " + system_reason(error);
        return done;
    }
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
                  system_reason(error);
        discard();
        return false;
    }
    if (::renameat(folderFd_, part_.c_str(), folderFd_, base_.c_str()) != 0) {
        const int error = errno;
        // A sticky folder keeps another user's file from being replaced, and
        // a file mounted over the target cannot be: it is written in place.
        if (replaces_ && (error == EPERM || error == EBUSY || error == EXDEV)) return copy_in_place(error);
        reason_ = staging_failure("rename the file written beside it over it", error);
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

bool StagedOutput::copy_in_place(int renameError) {
    const std::string refused = "; the file written beside it, in the folder " + folderShown_ +
                                ", cannot be renamed over it (" + system_reason(renameError) + ")";
    const int from = ::openat(folderFd_, part_.c_str(), O_RDONLY | O_CLOEXEC);
    const int to = from < 0 ? -1 : ::openat(folderFd_, base_.c_str(), O_WRONLY | O_CLOEXEC);
    if (to < 0) {
        reason_ = refused + ", nor can the file be opened to be written in place: " + system_reason(errno);
        if (from >= 0) ::close(from);
        discard();
        return false;
    }
    // Written over from its start, then cut to the new length, as overwrite() does.
    std::vector<unsigned char> buffer(std::size_t(1) << 20);
    int error = 0;
    off_t size = 0;
    while (error == 0) {
        const ssize_t n = pravol::internal::read_fully(from, buffer.data(), buffer.size());
        if (n <= 0) {
            if (n < 0) error = errno;
            break;
        }
        error = write_all(to, buffer.data(), static_cast<std::size_t>(n));
        size += n;
    }
    if (error == 0 && ::ftruncate(to, size) != 0) error = errno;
    if (error == 0 && ::fsync(to) != 0 && errno != EINVAL) error = errno;
    if (::close(to) != 0 && error == 0) error = errno;
    ::close(from);
    discard();
    if (error == 0) return true;
    reason_ = refused + ", and writing it in place fails part way, which leaves the file damaged: " +
              system_reason(error);
    return false;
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
