// What the table formats share: the staged output through which both
// writers write, numbers read in the C locale, the texts of their messages,
// and each format's writer and reader, which the choice by name calls.
#pragma once

#include "pravol/Support.hpp"
#include "pravol/Table.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace pravol {
namespace io {
namespace internal {

using pravol::internal::read_number;

// Control bytes in a message shown as \xNN, so that the message stays one
// readable line and is not cut at a NUL.
std::string shown(const std::string& text);
std::string lowered(std::string text);
// A text from the file for a message: cut after its first bytes, so that a
// message stays short whatever the file holds.
std::string excerpt(const std::string& text);
// The names of a name line for a message: all of them when they are few,
// otherwise their count and the first ones.
std::string listed_names(const std::vector<std::string>& names);


// A delimiter that strtod can take as part of a number would be read into the
// numbers beside it: digits, signs and the point; letters, in exponents,
// hexadecimal digits, inf, nan and the text of nan(...), with '_' and the
// parentheses.
void check_delimiter(char delimiter);

// The system's reason for a failure (strerror), in a message.
std::string system_reason(int error);
// ": " and the system's reason, to follow a file's name in a message; empty
// for 0, where the system gave none.
std::string reason_suffix(int error);

// A table is written beside its target and renamed over it only once the last
// byte is on disk, so that a failed write leaves an existing file as it was
// and never a partial file under the target's name; the rename replaces the
// target, so other hard links to it keep the old contents. The staged file
// lives in a private folder made with mkdtemp in the target's folder,
// ".<the target's name, up to 32 bytes>.XXXXXX", which a write killed
// part-way leaves behind: the folder is created exclusively and no one else
// can place a link in it, so the writers (the FITS library among them) may
// create their file there by name, and the file gets the mode of a plain
// create (0666 less the umask, or the folder's default ACL). A file that
// replaces an existing one takes that file's permission bits, owner and
// group instead (see keep_owner_and_mode). Where no file can be staged, a
// folder that takes no new file (read-only to the caller, immutable, on a
// read-only mount) holding a file the caller may write, or where the folder
// refuses the rename (another user's file in a sticky folder, a file mounted
// over the target), the file is written in place, as editors do that cannot
// rename: the target keeps its links, mode and owner. Such a file is built
// whole first (by the writer, in memory, or beside it where only the rename
// is refused) and written over the target only once complete, so that a
// refused value or a failed allocation leaves it as it was; only a failure
// of the system while it is written over leaves it damaged. A missing
// target is created only by a rename.
//
// Two writes in place of one file at once would each write its bytes and
// then cut the file to its own length, leaving a mix of both. So a write in
// place holds an exclusive lock on the open target (flock, which every
// write in place takes and readers do not) from before its first byte until
// the file is cut to its length; another writer waits for it, and one that
// has waited `in_place_patience` is refused and writes nothing. The lock
// belongs to the open file, which a forked child shares: the child's copies
// of the targets open for writing in place are made to name /dev/null, so
// that a child holds no lock of its parent's and writes no target.
class StagedOutput {
public:
    StagedOutput() = default;
    StagedOutput(const StagedOutput&) = delete;
    StagedOutput& operator=(const StagedOutput&) = delete;
    ~StagedOutput();

    // Chooses where the writer writes; false when no file can be made for
    // path, with the reason in reason(). A symbolic link is followed, so the
    // link keeps pointing to the new file. A path that names anything but a
    // regular file, through links too (a pipe such as /dev/stdout, a
    // device), is written directly: there is nothing to keep, a rename over
    // it would replace the node, and such a link may lead nowhere a file
    // could be staged beside (/dev/fd/1 leads to "pipe:[...]"). A regular
    // file the caller may not write is refused, as a plain open would
    // refuse it.
    bool prepare(const std::string& path);

    // The file to open for writing: a short name, whatever the target's length.
    const std::string& name() const { return name_; }

    // Whether the writer writes the path itself, a stream or a device, and
    // the mode of what it names.
    bool direct() const { return direct_; }
    mode_t directMode() const { return directMode_; }

    // Whether the target, an existing regular file whose folder takes no
    // new file, is written in place: the writer builds the whole file and
    // hands it to overwrite(), and opens nothing itself.
    bool inPlace() const { return inPlace_; }

    // Writes the bytes over the target written in place, from its start,
    // and cuts it to their length, under the lock; false, with the reason in
    // reason(), when another write holds the lock for longer than the
    // patience (the file is then left to it) or the system fails part way,
    // which leaves the file damaged.
    bool overwrite(const void* data, std::size_t size);

    // After the writer has closed the file: brings it to disk and renames it
    // over the target (or, written in place, brings the target to disk);
    // false, with the staged file removed and the reason in reason(), when
    // any step fails.
    bool commit();

    // Why prepare or commit failed, to follow the target's name in the
    // writer's message: the folder, the step a staged write needs there and
    // the system's reason; empty when there is nothing to add.
    const std::string& reason() const { return reason_; }

private:
    // Gives the staged file the replaced file's permission bits, so that
    // rewriting a private file does not make it readable by others, and its
    // owner and group where the process may set them (root may; others may
    // set a group they belong to). The set-user and set-group bits are kept
    // only with the owner and group they grant.
    bool keep_owner_and_mode(int fd) const;
    // Copies the staged file into the target, where the rename was refused with renameError.
    bool copy_in_place(int renameError);
    // Writes the bytes that next() hands out (as many as it returns, 0 at
    // the end, -1 with errno set on a failure) over the file open on fd,
    // from its start, and cuts the file to their length, all under the
    // lock. 0, or the system's reason: EWOULDBLOCK when another write held
    // the lock beyond the patience. untouched tells that the lock was not
    // had, and nothing written.
    template <typename Next>
    static int write_over(int fd, Next next, bool& untouched);
    void discard();
    std::string staging_failure(const char* step, int error) const;

    int folderFd_ = -1;  // the target's folder, in which every name below is taken
    int targetFd_ = -1;  // the target written in place, open for writing from prepare() on
    std::string base_, stage_, part_, name_, folderShown_, reason_;
    bool staged_ = false;
    bool direct_ = false;
    mode_t directMode_ = 0;
    bool inPlace_ = false;
    bool replaces_ = false;
    struct stat previous_ {};
};

// How long a write in place waits for another write in place of the same
// file: far longer than one takes to pass a file from memory to the system.
constexpr std::chrono::milliseconds in_place_patience{30000};

// Overrides for the tests of writes in place; none changes what is written.
struct OutputHooks {
    // Called by a write in place between its last byte and the cut, with the
    // lock held: a test may hold the writer there.
    void (*written)() = nullptr;
    // Called once by a write in place that finds the lock held by another,
    // before it waits.
    void (*waiting)() = nullptr;
    // Replaces in_place_patience where not negative.
    std::chrono::milliseconds patience{-1};
};
// Set only while no write runs.
OutputHooks& output_hooks();

void write_ascii(const std::string& path, const std::vector<Column>& columns, std::uint64_t nRows,
                 const RowFiller& fillRow, const WriteOptions& options);
Table read_ascii(const std::string& path, const std::vector<std::string>& columns,
                 const std::vector<std::string>& integerColumns, char delimiter, char comment,
                 const Interruption& interrupted);
void write_fits(const std::string& path, const std::vector<Column>& columns, std::uint64_t nRows,
                const RowFiller& fillRow, const WriteOptions& options);
Table read_fits(const std::string& path, const std::vector<std::string>& columns,
                const std::vector<std::string>& integerColumns);

}  // namespace internal
}  // namespace io
}  // namespace pravol
