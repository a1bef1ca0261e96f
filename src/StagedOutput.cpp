// The staged output of the table writers: a table is written beside its
// target and renamed over it once complete, or in place where its folder
// takes no new file or refuses the rename.
#include "TableFormats.hpp"

#include "pravol/Support.hpp"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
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

// The descriptors open on targets written in place. A fork waits for the
// mutex, so that the list it copies is whole; the child points its copies
// of them at /dev/null, read-only: it then shares no lock with its parent
// (a lock of flock belongs to the open file, not to the process), and a
// write that would go on in the child fails rather than write the target,
// while no other file can take their numbers.
std::mutex gInPlaceMutex;
std::vector<int> gInPlaceFds;

const bool gInPlaceForks = [] {
    pthread_atfork([] { gInPlaceMutex.lock(); }, [] { gInPlaceMutex.unlock(); },
                   [] {
                       const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                       for (const int fd : gInPlaceFds)
                           if (null < 0 || ::dup3(null, fd, O_CLOEXEC) < 0) ::close(fd);
                       if (null >= 0) ::close(null);
                       gInPlaceFds.clear();
                       gInPlaceMutex.unlock();
                   });
    return true;
}();

// Opens the file base in the folder for writing in place; -1 with errno set.
int open_in_place(int folderFd, const std::string& base) {
    const std::lock_guard<std::mutex> held(gInPlaceMutex);
    gInPlaceFds.reserve(gInPlaceFds.size() + 1);
    const int fd = ::openat(folderFd, base.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) gInPlaceFds.push_back(fd);
    return fd;
}

// Closes a descriptor of open_in_place; the result of close.
int close_in_place(int fd) {
    const std::lock_guard<std::mutex> held(gInPlaceMutex);
    gInPlaceFds.erase(std::remove(gInPlaceFds.begin(), gInPlaceFds.end(), fd), gInPlaceFds.end());
    return ::close(fd);
}

std::chrono::milliseconds patience() {
    return output_hooks().patience.count() >= 0 ? output_hooks().patience : in_place_patience;
}

// Takes the exclusive lock of a target written in place, waiting for
// another write in place to let it go, in short sleeps, for the patience at
// most. 0, EWOULDBLOCK once the patience has passed, or the system's reason.
int lock_in_place(int fd) {
    using Clock = std::chrono::steady_clock;
    const OutputHooks& hooks = output_hooks();
    const auto deadline = Clock::now() + patience();
    bool waited = false;
    for (std::chrono::milliseconds pause{1};; pause = std::min(pause * 2, std::chrono::milliseconds(16))) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return errno;
        if (!waited && hooks.waiting != nullptr) hooks.waiting();
        waited = true;
        const auto now = Clock::now();
        if (now >= deadline) return EWOULDBLOCK;
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    }
}

OutputHooks gOutputHooks;

}  // namespace

OutputHooks& output_hooks() { return gOutputHooks; }

template <typename Next>
int StagedOutput::write_over(int fd, Next next, bool& untouched) {
    untouched = true;
    if (const int error = lock_in_place(fd)) return error;
    untouched = false;
    int error = 0;
    off_t size = 0;
    while (error == 0) {
        const unsigned char* data = nullptr;
        const ssize_t n = next(data);
        if (n <= 0) {
            if (n < 0) error = errno;
            break;
        }
        error = write_all(fd, data, static_cast<std::size_t>(n));
        size += n;
    }
    if (error == 0 && output_hooks().written != nullptr) output_hooks().written();
    if (error == 0 && ::ftruncate(fd, size) != 0) error = errno;
    // Let go at once: bringing the file to disk needs no lock.
    ::flock(fd, LOCK_UN);
    return error;
}

StagedOutput::~StagedOutput() {
    discard();
    if (targetFd_ >= 0) close_in_place(targetFd_);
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
            targetFd_ = open_in_place(folderFd_, base_);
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

namespace {

// Why a write in place wrote nothing, the lock being held by another
// (EWOULDBLOCK) or refused by the system.
std::string not_locked(int error) {
    if (error != EWOULDBLOCK)
        return "the file cannot be locked against another write, so nothing was written: " + system_reason(error);
    const long long waited = patience().count();
    return "another write in place holds the file: this one waited " +
           (waited % 1000 == 0 ? std::to_string(waited / 1000) + " s" : std::to_string(waited) + " ms") +
           " for it and wrote nothing";
}

}  // namespace

bool StagedOutput::overwrite(const void* data, std::size_t size) {
    // Written over from its start, then cut to the new length: the file is
    // damaged only once a byte has been written.
    bool handed = false, untouched = false;
    const int error = write_over(
        targetFd_,
        [&](const unsigned char*& bytes) -> ssize_t {
            if (handed) return 0;
            handed = true;
            bytes = static_cast<const unsigned char*>(data);
            return static_cast<ssize_t>(size);
        },
        untouched);
    if (error == 0) return true;
    if (untouched)
        reason_ = "; the file is written in place, as its folder takes no new file, but " + not_locked(error);
    else
        reason_ = ": " + system_reason(error) +
                  "; the file was written in place, as its folder takes no new file, and is left damaged";
    return false;
}

bool StagedOutput::commit() {
    if (inPlace_) {
        // The target holds the new file, which has only to reach the disk.
        bool done = ::fsync(targetFd_) == 0 || errno == EINVAL;
        int error = errno;
        if (close_in_place(targetFd_) != 0 && done) done = false, error = errno;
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
    const int to = from < 0 ? -1 : open_in_place(folderFd_, base_);
    if (to < 0) {
        reason_ = refused + ", nor can the file be opened to be written in place: " + system_reason(errno);
        if (from >= 0) ::close(from);
        discard();
        return false;
    }
    // Written over from its start, then cut to the new length, as overwrite() does.
    std::vector<unsigned char> buffer(std::size_t(1) << 20);
    bool untouched = false;
    int error = write_over(
        to,
        [&](const unsigned char*& bytes) {
            bytes = buffer.data();
            return pravol::internal::read_fully(from, buffer.data(), buffer.size());
        },
        untouched);
    if (error == 0 && ::fsync(to) != 0 && errno != EINVAL) error = errno;
    if (close_in_place(to) != 0 && error == 0) error = errno;
    ::close(from);
    discard();
    if (error == 0) return true;
    if (untouched)
        reason_ = refused + ", but " + not_locked(error);
    else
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
