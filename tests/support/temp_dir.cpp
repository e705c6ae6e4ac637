#include "tests/support/temp_dir.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "platform/temp_folder.h"

namespace testsupport {

TempDir::TempDir() {
    // The system's temporary folder, as the programs find it.
    std::string base = platform::system_temp_directory();
    auto made = platform::make_private_folder(base, "quorbel-test-");
    if (!made) throw std::runtime_error("cannot make a temporary folder in " + base);
    path_ = *made;
}

TempDir::~TempDir() {
    std::error_code ignored;  // a destructor must not throw; a leftover folder is harmless
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace testsupport
