// Build-time helper for the installer's payloads.
//
//   payload_tool standin-loader <output> <size>
//       Writes a clearly marked stand-in for the ARM boot loader: text that
//       says what it is, zero-filled to <size> bytes.  It is no ARM code.
//   payload_tool check-size <file> <size>
//       Fails unless the file is exactly <size> bytes long.
//   payload_tool attach <executable> <image>...
//       Appends the images, in order, behind the executable's program image.
//       Refuses an executable that already carries appended bytes; on any
//       failure it removes the executable so that the next build links it anew.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "formats/pe_image.h"
#include "formats/standin_loader.h"

namespace {

int fail(const std::string& message) {
    std::fprintf(stderr, "payload_tool: %s\n", message.c_str());
    return 1;
}

bool parse_size(const char* text, uint64_t& size) {
    char* end = nullptr;
    unsigned long long value = std::strtoull(text, &end, 10);
    if (!*text || *end) return false;
    size = value;
    return true;
}

int make_standin_loader(const std::string& path, uint64_t size) {
    const char* kMark = formats::kStandInLoaderText;
    std::vector<char> bytes(size, 0);
    std::memcpy(bytes.data(), kMark, std::min<size_t>(size, sizeof formats::kStandInLoaderText - 1));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    return out ? 0 : fail("cannot write " + path);
}

int check_size(const std::string& path, uint64_t size) {
    std::error_code error;
    uint64_t actual = std::filesystem::file_size(path, error);
    if (error) return fail("cannot read " + path + ": " + error.message());
    if (actual != size)
        return fail(path + " is " + std::to_string(actual) + " bytes long; it must be exactly " +
                    std::to_string(size) + " bytes");
    return 0;
}

std::optional<uint64_t> program_image_length(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::error_code error;
    uint64_t length = std::filesystem::file_size(path, error);
    if (!in || error) return std::nullopt;
    auto read_at = [&in](uint64_t offset, void* buffer, size_t count) {
        in.clear();
        in.seekg(static_cast<std::streamoff>(offset));
        in.read(static_cast<char*>(buffer), static_cast<std::streamsize>(count));
        return static_cast<size_t>(in.gcount()) == count;
    };
    return formats::executable::executable_image_length(read_at, length);
}

bool append_file(std::ofstream& out, const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::vector<char> chunk(1 << 20);
    while (in) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        out.write(chunk.data(), in.gcount());
    }
    return in.eof() && out.good();
}

int attach(const std::string& executable, const std::vector<std::string>& images) {
    std::error_code error;
    uint64_t length = std::filesystem::file_size(executable, error);
    auto program = program_image_length(executable);
    if (error || !program) return fail(executable + " is not an ELF executable");
    if (*program != length) return fail(executable + " already carries appended bytes; relink it first");
    std::ofstream out(executable, std::ios::binary | std::ios::app);
    bool ok = static_cast<bool>(out);
    for (const std::string& image : images) ok = ok && append_file(out, image);
    out.close();
    if (ok && out) return 0;
    std::filesystem::remove(executable, error);
    return fail("cannot append the images to " + executable + "; removed it so that it is linked again");
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    uint64_t size = 0;
    if (args.size() == 3 && args[0] == "standin-loader" && parse_size(args[2].c_str(), size))
        return make_standin_loader(args[1], size);
    if (args.size() == 3 && args[0] == "check-size" && parse_size(args[2].c_str(), size))
        return check_size(args[1], size);
    if (args.size() >= 2 && args[0] == "attach")
        return attach(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
    return fail("usage: payload_tool standin-loader <output> <size> | check-size <file> <size> | "
                "attach <executable> <image>...");
}
