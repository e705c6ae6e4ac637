// What the build makes: the sector-zero template field by field, the marked
// stand-in boot loader, the reproducible ext2 root image with its skeleton,
// and the root image appended behind a program.
#include <filesystem>
#include <string>

#include "installer/appended_images.h"
#include "formats/elf_image.h"
#include "formats/pe_image.h"
#include "tests/installer/engine_fixture.h"
#include "tests/support/run_program.h"

namespace {

using namespace enginetest;
namespace fs = std::filesystem;

std::optional<uint64_t> image_length_of(const std::vector<uint8_t>& bytes) {
    auto read_at = [&bytes](uint64_t offset, void* buffer, size_t count) {
        // The offset is compared first so that the subtraction cannot wrap; testing offset + count
        // instead could overflow for a huge offset taken from a damaged header.
        if (offset > bytes.size() || count > bytes.size() - offset) return false;
        std::copy_n(bytes.begin() + static_cast<ptrdiff_t>(offset), count, static_cast<uint8_t*>(buffer));
        return true;
    };
    return formats::executable::executable_image_length(read_at, bytes.size());
}

std::optional<uint64_t> program_image_length(const std::string& path) {
    return image_length_of(testsupport::read_whole_file(path));
}

TEST(PayloadBuild, TheTemplateIsLaidOutFieldByField) {
    const std::vector<uint8_t> sector = testsupport::read_whole_file(template_file());
    ASSERT_EQ(sector.size(), 2048u);
    auto bytes = [&sector](size_t offset, size_t length) {
        return std::vector<uint8_t>(sector.begin() + offset, sector.begin() + offset + length);
    };
    auto text = [&sector](size_t offset, size_t length) {
        return std::string(sector.begin() + offset, sector.begin() + offset + length);
    };
    struct Field {
        size_t offset, size;
        uint32_t value;
    };
    // The value at 32 is tied to the second partition entry checked below: its start 48195 plus
    // its count 14603085 gives 14651280. Change one and the others must follow.
    for (const Field& f : {Field{11, 2, 2048}, {13, 1, 8}, {14, 2, 512}, {16, 1, 2}, {17, 2, 0}, {19, 2, 0},
                           {21, 1, 0xF8}, {22, 2, 0}, {24, 2, 63}, {26, 2, 255}, {28, 4, 0}, {32, 4, 14651280},
                           {36, 4, 0}, {40, 2, 0}, {42, 2, 0}, {44, 4, 0}, {48, 2, 0}, {50, 2, 0}, {64, 1, 1},
                           {65, 1, 0}, {66, 1, 0x29}, {67, 4, 0xA88B3652}}) {
        uint32_t value = 0;
        // Fields are little-endian, so the bytes are taken from the last to the first: 00 08 at
        // offset 11 gives 0x08, then 0x0800, which is 2048. Testing i before decrementing it lets
        // the unsigned index stop at zero.
        for (size_t i = f.size; i-- > 0;) value = value << 8 | sector[f.offset + i];
        EXPECT_EQ(value, f.value) << "field at " << f.offset;
    }
    // The short jump is two bytes long and skips 0x58, or 88, more, so it lands on offset 90.
    EXPECT_EQ(bytes(0, 3), (std::vector<uint8_t>{0xEB, 0x58, 0x90}));
    EXPECT_EQ(text(3, 8), "MSDOS5.0");
    EXPECT_EQ(bytes(52, 12), std::vector<uint8_t>(12, 0));
    EXPECT_EQ(bytes(71, 11), (std::vector<uint8_t>{0x69, 0x50, 0x6F, 0x64, 0, 0x4D, 0x45, 0x20, 0x20, 0x20, 0x20}));
    EXPECT_EQ(text(82, 8), "FAT32   ");
    EXPECT_EQ(bytes(90, 3), (std::vector<uint8_t>{0xFA, 0x31, 0xC0}));  // our boot code begins at the jump's target
    EXPECT_EQ(bytes(200, 228), std::vector<uint8_t>(228, 0));              // and ends in zero fill up to 427
    EXPECT_EQ(text(428, 18), "\r\nApple iPod      ");
    // The three entries leave no gap in sectors: the first starts at 63 with 32067, the third at
    // 32130 with 16065, and the second at 48195. So the Linux partition, listed third, lies
    // between the other two.
    EXPECT_EQ(bytes(446, 16), (std::vector<uint8_t>{0, 1, 1, 0, 0, 0xFE, 0x3F, 1, 63, 0, 0, 0, 0x43, 0x7D, 0, 0}));
    EXPECT_EQ(bytes(462, 16),
              (std::vector<uint8_t>{0, 0, 1, 3, 0x0B, 0xFE, 0xFF, 0x8F, 0x43, 0xBC, 0, 0, 0x4D, 0xD3, 0xDE, 0}));
    EXPECT_EQ(bytes(478, 16),
              (std::vector<uint8_t>{0, 0, 1, 2, 0x83, 0xFE, 0x3F, 2, 0x82, 0x7D, 0, 0, 0xC1, 0x3E, 0, 0}));
    EXPECT_EQ(bytes(494, 16), std::vector<uint8_t>(16, 0));
    EXPECT_EQ(bytes(510, 2), (std::vector<uint8_t>{0x55, 0xAA}));
    EXPECT_EQ(bytes(512, 1536), std::vector<uint8_t>(1536, 0));
}

TEST(PayloadBuild, TheStandInBootLoaderSaysWhatItIs) {
    if (!QUORBEL_LOADER_IS_STANDIN) GTEST_SKIP() << "built with a real boot loader";
    const std::vector<uint8_t> loader = testsupport::read_whole_file(loader_file());
    EXPECT_EQ(loader.size(), 53276u);
    EXPECT_EQ(std::string(loader.begin(), loader.begin() + 40), "QUORBEL STAND-IN FOR THE ARM BOOT LOADER");
}

TEST(PayloadBuild, TheRootImageIsAnExt2SkeletonOfTheLinuxPartitionsSize) {
    const std::string image = root_image_file();
    EXPECT_EQ(testsupport::file_size(image), RootImageSize);
    // 16065 sectors of 2048 bytes, the count in the template's third partition entry. The literal
    // catches a change of the constant that the comparison with the file alone would let through.
    EXPECT_EQ(RootImageSize, 32901120u);
    if (!QUORBEL_ROOT_IMAGE_IS_BUILT) GTEST_SKIP() << "built with a ready root image";

    // -f forces a full check even if the file system is marked clean, and -n opens it read-only,
    // so the image that other tests compare is not altered.
    testsupport::ProgramResult fsck = testsupport::run_program({"e2fsck", "-fn", image});
    EXPECT_EQ(fsck.exit_status, 0) << fsck.out << fsck.err;
    testsupport::ProgramResult header = testsupport::run_program({"dumpe2fs", "-h", image});
    EXPECT_NE(header.out.find("Block size:               2048"), std::string::npos) << header.out;
    // debugfs reads the image directly, so no mount and no root rights are needed.
    testsupport::ProgramResult fstab = testsupport::run_program({"debugfs", "-R", "cat /etc/fstab", image});
    EXPECT_NE(fstab.out.find("/dev/hda3   /              ext2"), std::string::npos) << fstab.out;
    testsupport::ProgramResult root = testsupport::run_program({"debugfs", "-R", "ls -p /", image});
    // The search starts after the leading slash, which serves only the failure message; the
    // closing slash stays in, so "dev/" does not match a longer name such as "dev2/".
    for (const char* name : {"/dev/", "/proc/", "/sys/", "/tmp/", "/etc/", "/README/"})
        EXPECT_NE(root.out.find(name + 1), std::string::npos) << name << root.out;
    for (const char* folder : {"/dev", "/proc", "/sys", "/tmp"}) {
        testsupport::ProgramResult listing =
            testsupport::run_program({"debugfs", "-R", std::string("ls -p ") + folder, image});
        EXPECT_EQ(listing.out.find(".keep"), std::string::npos) << folder;
        size_t entries = 0;  // one "/inode/mode/uid/gid/name/size/" line each
        // This counts the lines after the first that begin with a slash; the first has no newline
        // before it and is added below. For . and .. that makes one found here plus one.
        for (size_t at = 0; (at = listing.out.find("\n/", at)) != std::string::npos; ++at) ++entries;
        if (listing.out.starts_with("/")) ++entries;
        EXPECT_EQ(entries, 2u) << folder << listing.out;  // . and .. alone
    }
}

TEST(PayloadBuild, TheRootImageHasTheSameBytesOnEveryBuild) {
    if (!QUORBEL_ROOT_IMAGE_IS_BUILT) GTEST_SKIP() << "built with a ready root image";
    testsupport::TempDir dir;
    const std::string image = dir.file("again.img");
    // The same script and inputs run again at a later time and into other paths, so a clock time,
    // a random identifier or a path left in the image would change the digest.
    testsupport::ProgramResult build = testsupport::run_program(
        {"sh", QUORBEL_ROOT_IMAGE_SCRIPT, QUORBEL_ROOTFS_TREE, QUORBEL_ROOTFS_CONFIG, dir.file("tree"), image,
         std::to_string(RootImageSize)});
    ASSERT_EQ(build.exit_status, 0) << build.err;
    EXPECT_EQ(testsupport::digest_of_range(image, 0, RootImageSize),
              testsupport::digest_of_range(root_image_file(), 0, RootImageSize));
}

TEST(PayloadBuild, TheRootImageIsAppendedBehindTheProgram) {
    const std::string probe = QUORBEL_ATTACH_PROBE;
    auto program = program_image_length(probe);
    ASSERT_TRUE(program.has_value());
    // The file must be program, root image and second image with nothing between or after, which
    // is what lets the root image be found from the program's length alone.
    EXPECT_EQ(testsupport::file_size(probe), *program + RootImageSize + SecondImageSize);
    EXPECT_EQ(testsupport::digest_of_range(probe, *program, RootImageSize),
              testsupport::digest_of_range(root_image_file(), 0, RootImageSize));
    EXPECT_EQ(installer::CheckAppendedImages(probe).words(), "");
    EXPECT_EQ(testsupport::run_program({probe}).exit_status, 0);  // still runs

    // The step never appends twice, and refuses an image of the wrong size.
    testsupport::TempDir dir;
    // The attach is tried on a copy, so the probe stays as built even if the refusal fails.
    fs::copy_file(probe, dir.file("copy"));
    testsupport::ProgramResult again =
        testsupport::run_program({QUORBEL_PAYLOAD_TOOL, "attach", dir.file("copy"), root_image_file()});
    EXPECT_NE(again.exit_status, 0);
    EXPECT_NE(again.err.find("already carries appended bytes"), std::string::npos) << again.err;
    // The template is 2048 bytes long, so asking for 4096 has to fail.
    testsupport::ProgramResult size =
        testsupport::run_program({QUORBEL_PAYLOAD_TOOL, "check-size", template_file(), "4096"});
    EXPECT_NE(size.exit_status, 0);
    EXPECT_NE(size.err.find("must be exactly 4096 bytes"), std::string::npos) << size.err;
}

TEST(PayloadBuild, TheProgramImageLengthComesFromTheElfHeaders) {
    testsupport::TempDir dir;
    const std::string tiny = dir.file("tiny");
    write_program(tiny, {1, 2, 3});
    // The 64 bytes are one ELF64 header; the three bytes written behind it must not count.
    EXPECT_EQ(program_image_length(tiny), 64u);
    // The running test program has nothing appended, so its headers must account for the whole
    // file.
    EXPECT_EQ(program_image_length("/proc/self/exe"), testsupport::file_size("/proc/self/exe"));

    std::vector<uint8_t> broken = tiny_elf_program();
    // Offsets 40, 58 and 60 hold the ELF64 section table's position, entry size and entry count.
    // One 64-byte entry at 4096 would end at 4160, far beyond this file.
    testsupport::put_le32(broken, 40, 4096);  // a section table past the end
    testsupport::put_le16(broken, 58, 64);
    testsupport::put_le16(broken, 60, 1);
    testsupport::write_whole_file(tiny, broken);
    EXPECT_FALSE(program_image_length(tiny).has_value());
    // Bytes that are neither ELF nor PE give no length, rather than the file's size.
    testsupport::write_whole_file(tiny, std::vector<uint8_t>(100, 'x'));
    EXPECT_FALSE(program_image_length(tiny).has_value());
}

// A Windows program (PE32+) as the linker lays it out: headers up to 0x200,
// two sections of file bytes ending at 0x800.
std::vector<uint8_t> tiny_pe_program() {
    std::vector<uint8_t> pe(0x800, 0);
    pe[0] = 'M';
    pe[1] = 'Z';
    // The field at 0x3C points to the PE signature. Behind its 4 bytes comes the 20-byte COFF
    // header, so the optional header begins at 0x58.
    testsupport::put_le32(pe, 0x3C, 0x40);
    const size_t optional = 0x40 + 4 + 20;
    pe[0x40] = 'P';
    pe[0x41] = 'E';
    testsupport::put_le16(pe, 0x44, 0x8664);
    testsupport::put_le16(pe, 0x46, 2);           // sections
    testsupport::put_le16(pe, 0x54, 240);         // optional header size
    testsupport::put_le16(pe, optional, 0x20B);   // PE32+
    testsupport::put_le32(pe, optional + 60, 0x200);
    testsupport::put_le32(pe, optional + 108, 16);  // data directories
    // Section headers are 40 bytes each, with the size of the file bytes at 16 and their offset at
    // 20. The sections cover 0x200 to 0x400 and 0x400 to 0x800.
    const size_t sections = optional + 240;
    testsupport::put_le32(pe, sections + 16, 0x200);
    testsupport::put_le32(pe, sections + 20, 0x200);
    testsupport::put_le32(pe, sections + 40 + 16, 0x400);
    testsupport::put_le32(pe, sections + 40 + 20, 0x400);
    return pe;
}

TEST(PayloadBuild, TheProgramImageLengthOfAWindowsProgram) {
    // PE32+ data directories begin 112 bytes into the optional header and take 8 bytes each; the
    // certificate table is entry 4, which puts it at 0xE8.
    const size_t coff = 0x44, certificate = 0x40 + 4 + 20 + 112 + 4 * 8;
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> change;
        std::optional<uint64_t> length;
    } cases[] = {
        {"sections only, then appended bytes", [](auto& pe) { pe.resize(0x4000, 'R'); }, 0x800},
        {"symbols and their string table behind the sections",
         [&](auto& pe) {
             testsupport::put_le32(pe, coff + 8, 0x800);
             // Two symbols of 18 bytes make the 36. The string table behind them opens with its
             // own size, 12, which includes that size field, so the image ends at 0x830.
             testsupport::put_le32(pe, coff + 12, 2);
             pe.resize(0x800 + 36 + 12, 0);
             testsupport::put_le32(pe, 0x800 + 36, 12);
             pe.resize(0x2000, 'R');
         },
         0x800 + 36 + 12},
        {"a signature behind everything",
         [&](auto& pe) {
             // The certificate entry holds a file offset, not a memory address: 0x900 plus 0x100
             // gives 0xA00, and the gap after the sections counts as part of the image.
             testsupport::put_le32(pe, certificate, 0x900);
             testsupport::put_le32(pe, certificate + 4, 0x100);
             pe.resize(0x3000, 'R');
         },
         0xA00},
        {"a section past the file's end", [](auto& pe) { pe.resize(0x600); }, std::nullopt},
        {"neither PE32 nor PE32+", [](auto& pe) { testsupport::put_le16(pe, 0x40 + 24, 0x999); }, std::nullopt},
        {"no PE signature", [](auto& pe) { pe[0x41] = 'X'; }, std::nullopt},
        {"a header pointer past the end", [](auto& pe) { testsupport::put_le32(pe, 0x3C, 0xFFFFFFF0); }, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh program, so changes do not add up.
        std::vector<uint8_t> pe = tiny_pe_program();
        c.change(pe);
        EXPECT_EQ(image_length_of(pe), c.length);
    }
}

}  // namespace
