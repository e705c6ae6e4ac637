// The calls of files.h that open, position or move bytes, on every system:
// each goes through file_transfers(), the system's own in a program for
// users and the test hooks' wrapper around them in a test build
// (file_transfers.h).
#include "platform/file_transfers.h"
#include "platform/portable/transfer_reason.h"

namespace platform {

FileHandle open_file(const std::string& path, FileMode mode, bool follow_links, unsigned permissions) {
    return file_transfers().open(path, mode, follow_links, permissions);
}

FileHandle open_output_file(const std::string& path, unsigned permissions, const DriveLocation& disk) {
    return file_transfers().open_output(path, permissions, disk);
}

bool seek_file(FileHandle handle, int64_t offset) { return file_transfers().seek(handle, offset); }

int64_t read_file(FileHandle handle, void* buffer, size_t count) {
    return detail::transfer_with_reason(count, [&] { return file_transfers().read(handle, buffer, count); });
}

int64_t write_file(FileHandle handle, const void* buffer, size_t count) {
    return detail::transfer_with_reason(count, [&] { return file_transfers().write(handle, buffer, count); });
}

}  // namespace platform
