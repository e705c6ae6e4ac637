/*
 * Copies single files out of a folder chosen by the invoking user into new files. The folder and
 * each source are opened under that user's identity, while the target is created and written
 * outside it. open_source_folder comes first, copy_source_file then opens names relative to its
 * handle, and close_source_folder ends the use. Failures are reported through errno, which is why
 * it is saved around clean-up calls.
 */
#include "platform/file_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"
#include "platform/portable/piece_copy.h"
#include "platform/user_identity.h"

namespace platform {
namespace {

// Opened with the user's rights; O_NONBLOCK keeps a FIFO from waiting for a
// writer before it is refused.
int open_as_user(const InvokingUser& user, int folder, const char* name, int flags) {
    ActingAsUser as_user(user);
    // Without the user's identity nothing is opened, rather than falling back on the process's own
    // rights.
    if (!as_user.ok()) {
        errno = EPERM;
        return -1;
    }
    return ::openat(folder, name, flags | O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

bool is_link_as_user(const InvokingUser& user, const std::string& path) {
    ActingAsUser as_user(user);
    struct stat status{};
    return as_user.ok() && ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

// The kind of the open entry, as copy_source_file names it.
bool is_regular_entry(int fd) {
    // Asks the open descriptor, not the name, so the entry checked is the one that will be read.
    struct stat status{};
    if (::fstat(fd, &status) != 0) return false;
    if (S_ISREG(status.st_mode)) return true;
    errno = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
    return false;
}

bool copy_bytes(int source, FileHandle target, uint64_t most, uint64_t& copied) {
    const PieceReader read_piece = [source](uint8_t* buffer, size_t count) -> int64_t {
        for (;;) {
            const ssize_t got = ::read(source, buffer, count);
            // A signal that interrupts the read before any byte arrives is no failure, so the read
            // is repeated.
            if (got < 0 && errno == EINTR) continue;
            return got;
        }
    };
    return copy_in_pieces(read_piece, target, most, copied);
}

}  // namespace

SourceFolder open_source_folder(const InvokingUser& user, const std::string& path) {
    SourceFolder folder;
    folder.path = path;
    folder.handle = open_as_user(user, AT_FDCWD, path.c_str(), O_DIRECTORY);
    if (folder.handle >= 0) return folder;
    // Kept at once, because the link check below makes calls that can change errno.
    folder.error = errno;
    // The system calls a link to a folder "not a folder" under O_NOFOLLOW.
    if (folder.error == ENOTDIR && is_link_as_user(user, path)) folder.error = ELOOP;
    errno = folder.error;
    return folder;
}

bool copy_source_file(const SourceFolder& folder, const InvokingUser& user, const std::string& name,
                      const std::string& target, uint64_t most, uint64_t& copied) {
    copied = 0;
    if (!is_plain_entry_name(name)) {
        errno = EINVAL;
        return false;
    }
    const int source = open_as_user(user, folder.handle, name.c_str(), 0);
    if (source < 0) return false;
    bool done = is_regular_entry(source);
    if (done) {
        const FileHandle copy = open_file(target, FileMode::create_new, false, 0600);
        done = copy != kInvalidFileHandle;
        if (done) {
            done = copy_bytes(source, copy, most, copied);
            const int saved = errno;
            close_file(copy);
            // Reached only when this call created the target, so a file that already stood at that
            // name is left in place.
            if (!done) remove_file(target);
            errno = saved;
        }
    }
    const int saved = errno;
    ::close(source);
    errno = saved;
    return done;
}

void close_source_folder(SourceFolder& folder) {
    if (folder.handle >= 0) ::close(folder.handle);
    // Marks the folder as closed, so a second call does not close a number that may since have
    // been reused.
    folder.handle = -1;
}

}  // namespace platform
