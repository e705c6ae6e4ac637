/*
 * Copies the three files of a user's folder into a private one, checks the copies against their
 * digest list and for content, and answers what an install should write. LoadPayloadSet fills a
 * new PayloadSet through load, which makes the private folder, copies, reads the list, hashes,
 * compares and then looks inside the two payloads. The first step to fail returns its text as the
 * Outcome, and an empty Outcome means success. InstallLoader and LocateRootImage choose between
 * the session's set and the payloads the installer carries. The destructor of PayloadSet removes
 * the copies, on failure as on success.
 */
#include "installer/payload_set.h"

#include <cerrno>
#include <cctype>
#include <optional>

#include "formats/loader_placement.h"
#include "formats/sector_zero.h"
#include "formats/sha256.h"
#include "formats/standin_loader.h"
#include "installer/device_io.h"
#include "platform/file_copy.h"
#include "platform/temp_folder.h"

namespace installer {

using namespace formats::sector_zero;  // the Linux partition's size
namespace {

// The patching tool adds the boot loader to the main firmware in its one
// transfer buffer, so no longer one can ever be added.
constexpr uint64_t kMostLoaderBytes = formats::loader::kTransferBufferSize;
// The list is held in memory whole, so this bounds what a wrong file under its name can take. The
// refusal in kSums spells the figure out as 65,536 and must change with it.
constexpr uint64_t kMostSumsBytes = 64 * 1024;
constexpr size_t kDigestPiece = 1024 * 1024;
constexpr size_t kDigestDigits = 64;

// One file of the set with its copying rules. The name serves both in the user's folder and for
// the copy, and too_long completes a sentence that begins with the file name.
struct SetFile {
    const char* name;
    uint64_t most;
    const char* too_long;  // the rule a longer file breaks
};

const SetFile kSums{kSetSumsName, kMostSumsBytes, "is longer than 65,536 bytes, too long for a list of two files"};
const SetFile kLoader{kSetLoaderName, kMostLoaderBytes,
                      "is longer than 8,388,608 bytes, more than the patching tool can add to the main firmware"};
const SetFile kRootImage{kSetRootImageName, kLinuxPartitionBytes,
                         "is longer than the Linux partition (16,065 sectors, 32,901,120 bytes)"};

// Trailing separators go first, as otherwise "/media/set/" would give an empty name; it gives
// "set". A path without a separator comes back whole.
std::string last_component(std::string path) {
    while (path.size() > 1 && (path.back() == '/' || path.back() == platform::kFolderSeparator)) path.pop_back();
    const size_t cut = path.find_last_of(std::string("/") + platform::kFolderSeparator);
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Builds the refusal texts for one set. It keeps a reference to the folder's name, so that string
// must outlive it; load passes the string inside the set itself.
class Refusal {
public:
    explicit Refusal(const std::string& folder) : folder_(folder) {}
    // "the payload set /x is refused: rootfs.img <rule>"
    std::string operator()(const std::string& file, const std::string& rule) const {
        return "the payload set " + folder_ + " is refused: " + file + " " + rule;
    }
    std::string of_folder(const std::string& rule) const { return "the payload set " + folder_ + " is refused: " + rule; }

private:
    const std::string& folder_;
};

// Why a copy failed, as the rule the file breaks.
Outcome copy_refusal(const Refusal& refuse, const SetFile& file, const platform::InvokingUser& user) {
    // Read before anything else here, since a later system call could replace the error the copy
    // left behind.
    const SystemError error = SystemReason();
    switch (error.number) {
        case ENOENT: return refuse(file.name, "is missing");
        case ELOOP: return refuse(file.name, "is a symbolic link; a payload set holds regular files only");
        case EISDIR: return refuse(file.name, "is a folder; a payload set holds regular files only");
        case EINVAL:
            return refuse(file.name, "is not a regular file (a FIFO, a socket or a device); a payload set holds "
                                     "regular files only");
        case EFBIG: return refuse(file.name, file.too_long);
        case EACCES:
        case EPERM:
            return refuse(file.name, "cannot be read by " + (user.name.empty() ? std::string("this user") : user.name) +
                                         ": ") + error;
    }
    return refuse(file.name, "cannot be read: ") + error;
}

// Hashes a copy piece by piece, so a file of 2.5 MiB needs a buffer of only 1 MiB. With a non-null
// bytes the content is also appended there, so the caller passes an empty vector; the root image
// passes null and is never held in memory whole.
Outcome digest_of(const std::string& path, std::string& digest, std::vector<uint8_t>* bytes) {
    LockedFile file;
    if (!file.open(path, platform::FileMode::read)) return "cannot open the copy " + path + ": " + SystemReason();
    formats::Sha256 sha;
    std::vector<uint8_t> piece(kDigestPiece);
    for (;;) {
        const int64_t got = platform::read_file(file.handle(), piece.data(), piece.size());
        if (got < 0) return "cannot read the copy " + path + ": " + SystemReason();
        if (got == 0) break;
        sha.update(piece.data(), static_cast<size_t>(got));
        if (bytes) bytes->insert(bytes->end(), piece.begin(), piece.begin() + got);
    }
    digest = sha.finish_hex();
    return {};
}

bool is_digest(const std::string& text) {
    if (text.size() != kDigestDigits) return false;
    // The cast matters: isxdigit is undefined for a negative char, which a byte above 127 is where
    // char is signed.
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// SHA256SUMS: one line "<64 hex digits>  <name>" (or " *<name>", binary
// mode) for each of the two files, and nothing else.
Outcome read_sums(const Refusal& refuse, const std::string& text, std::string& loader, std::string& root) {
    size_t start = 0;
    int number = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a newline ends at the text's end. Left at npos, end + 1 would wrap
        // to 0 and the loop would start over.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        // Counted before blank lines are skipped, so the number in a refusal is the one an editor
        // shows.
        ++number;
        // Accepts a list saved with Windows line endings; otherwise the carriage return would
        // become part of the file name.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        const std::string where = "line " + std::to_string(number) + " ";
        // The length test comes first because the later ones index characters 64 and 65. A line of
        // exactly 66 characters passes here with an empty name, which the name check below
        // refuses.
        if (line.size() < kDigestDigits + 2 || !is_digest(line.substr(0, kDigestDigits)) ||
            line[kDigestDigits] != ' ' || (line[kDigestDigits + 1] != ' ' && line[kDigestDigits + 1] != '*'))
            return refuse(kSetSumsName, where + "is not \"<SHA-256 in hexadecimal>  <file name>\"");
        const std::string name = line.substr(kDigestDigits + 2);
        std::string* slot = name == kSetLoaderName ? &loader : name == kSetRootImageName ? &root : nullptr;
        if (!slot)
            return refuse(kSetSumsName, where + "names \"" + name + "\"; it must list bootloader.bin and rootfs.img "
                                                "only");
        if (!slot->empty()) return refuse(kSetSumsName, where + "lists " + name + " a second time");
        *slot = lower(line.substr(0, kDigestDigits));
    }
    if (loader.empty()) return refuse(kSetSumsName, "has no line for bootloader.bin");
    if (root.empty()) return refuse(kSetSumsName, "has no line for rootfs.img");
    return {};
}

Outcome check_loader(const Refusal& refuse, const std::vector<uint8_t>& loader) {
    if (loader.empty()) return refuse(kSetLoaderName, "is empty");
    if (formats::is_standin_loader(loader.data(), loader.size()))
        return refuse(kSetLoaderName, "is the build's stand-in for the boot loader, not ARM code; a payload set "
                                      "brings the real one");
    return {};
}

Outcome check_root_image(const Refusal& refuse, const std::string& path, uint64_t length,
                         formats::ext2::Superblock& file_system) {
    // Zero needs its own test, since 0 % 2048 is 0 and an empty image would pass as whole sectors.
    if (length == 0 || length % kIpodSectorSize != 0)
        return refuse(kSetRootImageName, "is " + WithCommas(length) +
                                             " bytes long, not a whole number of 2048-byte sectors");
    std::vector<uint8_t> start(formats::ext2::kBytesToSuperblockEnd);
    LockedFile file;
    if (!file.open(path, platform::FileMode::read) || !file.read_at(0, start.data(), start.size()))
        return "cannot read the copy " + path + ": " + SystemReason();
    const std::optional<formats::ext2::Superblock> superblock = formats::ext2::read_superblock(start.data());
    if (!superblock) return refuse(kSetRootImageName, "is not an ext2, ext3 or ext4 file system (no superblock)");
    // The file system may be shorter than its image but not longer. With 8,000 blocks of 4,096
    // bytes it takes 32,768,000 bytes, so an image one sector shorter than that is refused as cut
    // off.
    if (superblock->bytes() > length)
        return refuse(kSetRootImageName, "holds a file system of " + WithCommas(superblock->blocks) + " blocks of " +
                                             WithCommas(superblock->block_size) + " bytes, longer than its " +
                                             WithCommas(length) + " bytes");
    file_system = *superblock;
    return {};
}

// Sets folder only once the private folder exists, so a set that failed here has nothing to
// remove. The folder is made under the resolved path that was checked, while the messages name the
// path as configured.
Outcome make_copies_folder(std::string& folder) {
    const std::string parent = platform::system_temp_directory();
    const platform::FolderTrust trust = platform::check_folder_trust(parent);
    if (trust.resolved.empty())
        return "the temporary directory " + parent + " is not safe for the payload set's copies: " + trust.problem +
               "; set TMPDIR to a folder that only you and root can change";
    auto made = platform::make_private_folder(trust.resolved, "quorbel-payloads-");
    if (!made) return "cannot make a private folder for the payload set's copies in " + parent + ": " + SystemReason();
    folder = *made;
    return {};
}

// Copying, checking and removal all build their paths here, so they agree on where each copy is.
std::string copy_path(const PayloadSet& set, const char* name) {
    return set.copies_folder + platform::kFolderSeparator + name;
}

Outcome copy_files(PayloadSet& set, const Refusal& refuse, uint64_t& root_bytes) {
    const platform::InvokingUser user = platform::invoking_user();
    platform::SourceFolder folder = platform::open_source_folder(user, set.folder);
    if (!folder) {
        // SystemReason takes its text from errno, so the error kept in the folder object is put
        // back there first.
        errno = folder.error;
        if (folder.error == ELOOP) return refuse.of_folder("it is a symbolic link; give the folder it leads to");
        if (folder.error == ENOTDIR) return refuse.of_folder("it is not a folder");
        return refuse.of_folder("it cannot be opened: ") + SystemReason();
    }
    Outcome why;
    // Stops at the first file that fails. The refusal is built before the source folder is closed,
    // as closing could change the error it reports.
    for (const SetFile* file : {&kSums, &kLoader, &kRootImage}) {
        uint64_t copied = 0;
        if (!platform::copy_source_file(folder, user, file->name, copy_path(set, file->name), file->most, copied)) {
            why = copy_refusal(refuse, *file, user);
            break;
        }
        // The length checked and installed later is the number of bytes copied, not a size asked
        // of the source file.
        if (file == &kRootImage) root_bytes = copied;
    }
    platform::close_source_folder(folder);
    return why;
}

Outcome load(PayloadSet& set) {
    const Refusal refuse(set.folder);
    // The path goes straight into the set, so whichever later step fails, the set's destructor
    // finds the copies.
    if (Outcome why = make_copies_folder(set.copies_folder); !why.empty()) return why;
    if (Outcome why = copy_files(set, refuse, set.root_image_bytes); !why.empty()) return why;
    set.root_image = copy_path(set, kSetRootImageName);

    std::vector<uint8_t> sums_bytes;
    // The list has no digest of its own to be compared with; only its bytes are wanted.
    std::string ignored;
    if (Outcome why = digest_of(copy_path(set, kSetSumsName), ignored, &sums_bytes); !why.empty()) return why;
    std::string listed_loader, listed_root;
    if (Outcome why = read_sums(refuse, std::string(sums_bytes.begin(), sums_bytes.end()), listed_loader, listed_root);
        !why.empty())
        return why;
    if (Outcome why = digest_of(copy_path(set, kSetLoaderName), set.loader_digest, &set.loader); !why.empty())
        return why;
    if (Outcome why = digest_of(set.root_image, set.root_digest, nullptr); !why.empty()) return why;
    // Compared as plain strings, which is why read_sums brings the listed digits to lower case.
    // Both digests are settled before either content is looked into.
    if (set.loader_digest != listed_loader)
        return refuse(kSetLoaderName, "does not match its SHA-256 in SHA256SUMS (it is " + set.loader_digest + ")");
    if (set.root_digest != listed_root)
        return refuse(kSetRootImageName, "does not match its SHA-256 in SHA256SUMS (it is " + set.root_digest + ")");
    if (Outcome why = check_loader(refuse, set.loader); !why.empty()) return why;
    return check_root_image(refuse, set.root_image, set.root_image_bytes, set.file_system);
}

}  // namespace

// Tries all three names even if copying stopped early, and the folder last, once it has been
// emptied. Two objects with the same folder would remove each other's copies, hence the deleted
// copy operations.
PayloadSet::~PayloadSet() {
    if (copies_folder.empty()) return;
    for (const char* name : {kSetSumsName, kSetLoaderName, kSetRootImageName})
        platform::remove_file(copy_path(*this, name));
    platform::remove_folder(copies_folder);
}

// With a set, the result points into the set's own vector and is good only while the session keeps
// that set.
PayloadBytes InstallLoader(const InstallSession& session) {
    if (!session.payload_set) return LoaderPayload();
    return {session.payload_set->loader.data(), session.payload_set->loader.size()};
}

// A set's image is a file of its own, so its range is the whole copy and kind plays no part.
// Otherwise the image is looked for inside the running program, and LocateImage fills in the
// range.
Outcome LocateRootImage(const InstallSession& session, int kind, RootImageSource& source) {
    if (session.payload_set) {
        source = {session.payload_set->root_image, {0, session.payload_set->root_image_bytes}, true};
        return {};
    }
    source = {RunningProgramPath(session), {}, false};
    return LocateImage(source.path, kind, source.range);
}

// On failure the caller's pointer keeps its old value, and the half-loaded set is destroyed on
// return together with its copies.
Outcome LoadPayloadSet(const std::string& folder, std::shared_ptr<const PayloadSet>& set) {
    auto loading = std::make_shared<PayloadSet>();
    loading->folder = folder;
    loading->name = last_component(folder);
    if (Outcome why = load(*loading); !why.empty()) return why;
    set = std::move(loading);
    return {};
}

std::string DescribeFileSystem(const formats::ext2::Superblock& file_system) {
    return file_system.type + ", label \"" + file_system.label + "\", UUID " +
           formats::ext2::uuid_text(file_system.uuid) + ", " + WithCommas(file_system.bytes()) + " bytes";
}

std::vector<std::string> DescribePayloadSet(const PayloadSet& set) {
    // Cannot wrap below zero for a loaded set, because the copy was limited to the partition's
    // size. An image of 32,768,000 bytes leaves 32,901,120 - 32,768,000 = 133,120 bytes, or 65
    // sectors, of zeros.
    const uint64_t zeros = kLinuxPartitionBytes - set.root_image_bytes;
    return {
        "bootloader.bin: " + WithCommas(set.loader.size()) + " bytes, SHA-256 " + set.loader_digest,
        "rootfs.img: " + WithCommas(set.root_image_bytes) + " bytes, SHA-256 " + set.root_digest,
        "file system: " + DescribeFileSystem(set.file_system) + " (" + WithCommas(set.file_system.blocks) +
            " blocks of " + WithCommas(set.file_system.block_size) + " bytes)",
        "Linux partition: the image" +
            (zeros == 0 ? std::string(" fills it") : ", then " + WithCommas(zeros) + " bytes of zeros to its end"),
    };
}

}  // namespace installer
