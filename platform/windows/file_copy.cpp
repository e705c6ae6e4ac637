// On Windows the elevated program already runs as the person who started it
// (user_identity.cpp), so their rights apply by themselves.  The folder is
// held open without delete sharing, so it can be neither renamed nor removed
// while its files are read; each file is opened under it by name, a link
// (reparse point) at the name refused.
#include "platform/file_copy.h"

#include <windows.h>

#include <cerrno>

#include "platform/files.h"
#include "platform/portable/piece_copy.h"
#include "platform/windows/system_handles.h"

namespace platform {
namespace {

bool copy_bytes(HANDLE source, FileHandle target, uint64_t most, uint64_t& copied) {
    const PieceReader read_piece = [source](uint8_t* buffer, size_t count) {
        return windows::transfer_all(source, windows::Direction::read, buffer, count);
    };
    return copy_in_pieces(read_piece, target, most, copied);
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
    if (windows::is_link(handle.get())) {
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
    if (windows::is_link(source.get())) {
        errno = ELOOP;
        return false;
    }
    if (!windows::is_regular_file(source.get())) return false;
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
