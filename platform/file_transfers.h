// Inside the platform layer: the calls of files.h that open, position or
// move bytes, the ones a test build's fault plan counts.  files.h's
// functions of those names go through file_transfers(), which a program for
// users links as the system's own (portable/system_devices.cpp) and a test
// build as the test hooks' wrapper around them (platform/test_hooks/).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/files.h"

namespace platform {

class FileTransfers {
public:
    virtual ~FileTransfers() = default;

    virtual FileHandle open(const std::string& path, FileMode mode, bool follow_links, unsigned permissions) = 0;
    virtual FileHandle open_output(const std::string& path, unsigned permissions, const DriveLocation& disk) = 0;
    // The regular file `name` inside the open folder `folder` (its path
    // `folder_path`), for reading with a shared lock, never through a link.
    virtual FileHandle open_inside(int folder, const std::string& folder_path, const std::string& name) = 0;
    virtual bool seek(FileHandle handle, int64_t offset) = 0;
    virtual int64_t read(FileHandle handle, void* buffer, size_t count) = 0;
    virtual int64_t write(FileHandle handle, const void* buffer, size_t count) = 0;
};

// The system's own (platform/<system>/files.cpp).
FileTransfers& system_file_transfers();

// The ones files.h's calls use (see above).
FileTransfers& file_transfers();

}  // namespace platform
