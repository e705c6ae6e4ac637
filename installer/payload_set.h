// A payload set: a folder the user gives, holding the boot loader
// (bootloader.bin), the root file-system image (rootfs.img) and SHA256SUMS,
// which lists the two in the form `sha256sum -c` reads.  The install writes
// the set in place of the boot loader and root image it carries.
//
// The three files are read once, as regular files and with the invoking
// user's rights, into a private folder of this run; the copies are what is
// checked and what the install writes, so a file changed after the check
// changes nothing.  Every check that can refuse the set runs at its loading,
// before anything is written to an iPod, except the one that needs the iPod
// itself (the boot loader's room in its firmware partition).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "formats/ext2_superblock.h"
#include "installer/appended_images.h"
#include "installer/engine_internal.h"
#include "installer/payloads.h"

namespace installer {

inline constexpr char kSetLoaderName[] = "bootloader.bin";
inline constexpr char kSetRootImageName[] = "rootfs.img";
inline constexpr char kSetSumsName[] = "SHA256SUMS";

class PayloadSet {
public:
    PayloadSet() = default;
    ~PayloadSet();  // the copies go with the set
    PayloadSet(const PayloadSet&) = delete;
    PayloadSet& operator=(const PayloadSet&) = delete;

    std::string folder;  // as the user gave it
    std::string name;    // its last component, for the window
    std::vector<uint8_t> loader;
    std::string loader_digest;  // SHA-256, 64 hexadecimal digits
    std::string root_image;     // the copy's path
    uint64_t root_image_bytes = 0;
    std::string root_digest;
    formats::ext2::Superblock file_system;

    // Where the copies are, removed with the set; empty until made.
    std::string copies_folder;
};

// What an install writes, from the session's set or else from what the
// installer carries: the boot loader, and where the root image's bytes are
// (a file and a range of it; an empty range when the build carries none).
// The rest of the Linux partition behind the image is written with zeros.
PayloadBytes InstallLoader(const InstallSession& session);
struct RootImageSource {
    std::string path;
    ImageRange range;
    bool from_set = false;
};
Outcome LocateRootImage(const InstallSession& session, int kind, RootImageSource& source);

// Reads and checks the set in `folder`; `set` holds it on success.  A
// refusal names the file and the rule it breaks.
Outcome LoadPayloadSet(const std::string& folder, std::shared_ptr<const PayloadSet>& set);

// "ext2, label "quorbel-root", UUID 51c0b3e1-..., 32,901,120 bytes": a file
// system as the user matches it with a set.
std::string DescribeFileSystem(const formats::ext2::Superblock& file_system);

// The lines --check-payloads prints for a set that passed every check.
std::vector<std::string> DescribePayloadSet(const PayloadSet& set);

}  // namespace installer
