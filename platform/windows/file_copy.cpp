// On Windows the elevated program already runs as the person who started it
// (user_identity.cpp), so their rights apply by themselves.  The folder is
// held open without delete sharing, so it can be neither renamed nor removed
// while its files are read; each file is opened under it by name, a link
// (reparse point) at the name refused.
#include "platform/file_copy.h"

#include <windows.h>

#include <cerrno>
#include <vector>

#include "platform/files.h"
#include "platform/windows/system_handles.h"

namespace platform {
namespace {

constexpr size_t kPiece = 1024 * 1024;

bool is_link(HANDLE handle) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    return ::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag) &&
           (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool is_regular_entry(HANDLE handle) {
    if (::GetFileType(handle) != FILE_TYPE_DISK) {
        errno = EINVAL;
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info)) {
        windows::set_errno_from_system();
        return false;
    }
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        errno = EISDIR;
        return false;
    }
    return true;
}

bool copy_bytes(HANDLE source, FileHandle target, uint64_t most, uint64_t& copied) {
    std::vector<uint8_t> piece(kPiece);
    copied = 0;
    for (;;) {
        const int64_t got = windows::transfer_all(source, windows::Direction::read, piece.data(), piece.size());
        if (got < 0) return false;
        if (got == 0) return true;
        if (copied + static_cast<uint64_t>(got) > most) {
            errno = EFBIG;
            return false;
        }
        if (write_file(target, piece.data(), static_cast<size_t>(got)) != got) return false;
        copied += static_cast<uint64_t>(got);
    }
}

}  // namespace

SourceFolder open_source_folder(const InvokingUser&, const std::string& path) {
    SourceFolder folder;
    folder.path = path;
    windows::OwnedHandle handle(::CreateFileA(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!handle) {
        folder.error = windows::set_errno_from_system();
        return folder;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (is_link(handle.get())) {
        folder.error = errno = ELOOP;
    } else if (!::GetFileInformationByHandle(handle.get(), &info)) {
        folder.error = windows::set_errno_from_system();
    } else if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        folder.error = errno = ENOTDIR;
    } else {
        folder.handle = windows::register_handle(handle.release());
    }
    return folder;
}

bool copy_source_file(const SourceFolder& folder, const InvokingUser&, const std::string& name,
                      const std::string& target, uint64_t most, uint64_t& copied) {
    copied = 0;
    if (!is_plain_entry_name(name) || !folder) {
        errno = EINVAL;
        return false;
    }
    const std::string path = folder.path + "\\" + name;
    windows::OwnedHandle source(::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!source) {
        windows::set_errno_from_system();
        return false;
    }
    if (is_link(source.get())) {
        errno = ELOOP;
        return false;
    }
    if (!is_regular_entry(source.get())) return false;
    const FileHandle copy = open_file(target, FileMode::create_new, false, 0600);
    if (copy == kInvalidFileHandle) return false;
    const bool done = copy_bytes(source.get(), copy, most, copied);
    const int saved = errno;
    close_file(copy);
    if (!done) remove_file(target);
    errno = saved;
    return done;
}

void close_source_folder(SourceFolder& folder) {
    if (folder.handle >= 0) windows::close_handle(folder.handle);
    folder.handle = -1;
}

}  // namespace platform
