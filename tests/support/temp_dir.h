// A private scratch folder for one test: unique (mkdtemp), so tests can run
// side by side, and removed with everything in it when the object goes away.
#pragma once

#include <string>

namespace testsupport {

class TempDir {
public:
    // Creates "quorbel-test-XXXXXX" under $TMPDIR, or /tmp when that is unset.
    // Throws std::runtime_error when the folder cannot be made.
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // path()/name; nothing is created.
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace testsupport
