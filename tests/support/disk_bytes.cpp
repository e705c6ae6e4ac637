/*
 * Reads, writes, digests and compares byte ranges of files through raw descriptors, and packs
 * numbers into byte buffers in a fixed byte order. The range functions open the path, loop until
 * the whole range has moved and close it again, so only the scratch buffers outlive a call. Every
 * transfer names its absolute offset, so none depends on where an earlier one stopped. The number
 * helpers touch memory alone and check their bounds before the first byte.
 */
#include "tests/support/disk_bytes.h"

#include <string.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "tests/support/file_calls.h"

namespace testsupport {
namespace {

// Takes its reason from errno, so it must run straight after the failed call, before another call
// can overwrite it.
[[noreturn]] void fail(const std::string& what, const std::string& path) {
    throw std::runtime_error(what + " " + path + ": " + strerror(errno));
}

// Closes the descriptor on every way out.
class Fd {
public:
    // A failed open throws inside the constructor, so the destructor does not run and close is not
    // called on -1.
    Fd(const std::string& path, int flags) : fd_(open_file_descriptor(path.c_str(), flags)) {
        if (fd_ < 0) fail("cannot open", path);
    }
    ~Fd() { ::close(fd_); }
    // A copy would close the same descriptor a second time, perhaps after its number had been
    // reused for another file.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// One read may return fewer bytes than asked, so this goes on from where the last one stopped. Ten
// bytes at offset 95 of a 100-byte file give 5, then 0, and the 0 becomes the error. A len of 0
// reads nothing and succeeds at any offset.
void read_exact(int fd, uint8_t* data, size_t len, uint64_t offset, const std::string& path) {
    size_t done = 0;
    while (done < len) {
        long long n = read_at(fd, data + done, len - done, offset + done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("cannot read", path);
        if (n == 0) {
            errno = 0;
            throw std::runtime_error("file too short: " + path);
        }
        done += static_cast<size_t>(n);
    }
}

void write_exact(int fd, const uint8_t* data, size_t len, uint64_t offset, const std::string& path) {
    size_t done = 0;
    while (done < len) {
        long long n = write_at(fd, data + done, len - done, offset + done);
        // A signal interrupted the call before it moved a byte, so the same piece is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("cannot write", path);
        done += static_cast<size_t>(n);
    }
}

constexpr uint64_t fnv_offset_basis = 0xcbf29ce484222325ull;
constexpr uint64_t fnv_prime = 0x100000001b3ull;

// Takes the running hash, so hashing a range chunk by chunk gives the same result as hashing it in
// one go; start with fnv_offset_basis.
uint64_t fnv1a(uint64_t hash, const uint8_t* data, size_t len) {
    for (size_t i = 0; i < len; ++i) hash = (hash ^ data[i]) * fnv_prime;
    return hash;
}

std::string hex64(uint64_t value) {
    // Sixteen digits and the closing zero. Leading zeros are kept, so digests have one fixed
    // length.
    char text[17];
    snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

}  // namespace

std::vector<uint8_t> read_file_bytes(const std::string& path, uint64_t offset, size_t len) {
    Fd fd(path, O_RDONLY);
    std::vector<uint8_t> bytes(len);
    read_exact(fd.get(), bytes.data(), len, offset, path);
    return bytes;
}

void write_file_bytes(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes) {
    // Without O_CREAT a missing file is an error, and without O_TRUNC the bytes around the range
    // stay as they were.
    Fd fd(path, O_WRONLY);
    write_exact(fd.get(), bytes.data(), bytes.size(), offset, path);
}

std::vector<uint8_t> read_whole_file(const std::string& path) {
    // The size is taken before the file is opened for reading: a file that shrinks in between
    // throws, and bytes added in between are left out.
    return read_file_bytes(path, 0, static_cast<size_t>(file_size(path)));
}

void write_whole_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    Fd fd(path, O_WRONLY | O_CREAT | O_TRUNC);
    write_exact(fd.get(), bytes.data(), bytes.size(), 0, path);
}

uint64_t file_size(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) fail("cannot stat", path);
    return static_cast<uint64_t>(st.st_size);
}

uint32_t byte_sum(const uint8_t* data, size_t len) {
    uint32_t sum = 0;
    for (size_t i = 0; i < len; ++i) sum += data[i];
    return sum;
}

std::string digest_of_range(const std::string& path, uint64_t offset, uint64_t len) {
    Fd fd(path, O_RDONLY);
    // One buffer for every call: a fresh megabyte each time costs more (its
    // pages mapped and zeroed) than digesting a small range.
    thread_local std::vector<uint8_t> chunk(1 << 20);
    uint64_t hash = fnv_offset_basis;
    for (uint64_t done = 0; done < len;) {
        // The minimum is taken in 64 bits and only then narrowed, which fits because it is at most
        // the chunk size.
        size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), len - done));
        read_exact(fd.get(), chunk.data(), n, offset + done, path);
        hash = fnv1a(hash, chunk.data(), n);
        done += n;
    }
    return hex64(hash);
}

std::optional<uint64_t> first_difference_of_ranges(const std::string& a, uint64_t a_offset, const std::string& b,
                                                   uint64_t b_offset, uint64_t len) {
    Fd fd_a(a, O_RDONLY), fd_b(b, O_RDONLY);
    thread_local std::vector<uint8_t> chunk_a(1 << 20), chunk_b(1 << 20);
    for (uint64_t done = 0; done < len;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk_a.size(), len - done));
        read_exact(fd_a.get(), chunk_a.data(), n, a_offset + done, a);
        read_exact(fd_b.get(), chunk_b.data(), n, b_offset + done, b);
        // memcmp settles equal chunks quickly; mismatch then finds the place, once. A difference
        // at byte 5 of the second chunk returns 1048576 + 5 = 1048581. Later chunks are not read,
        // so a file too short further on goes unnoticed then.
        if (std::memcmp(chunk_a.data(), chunk_b.data(), n) != 0)
            return done + static_cast<uint64_t>(
                              std::mismatch(chunk_a.begin(), chunk_a.begin() + static_cast<ptrdiff_t>(n), chunk_b.begin())
                                  .first -
                              chunk_a.begin());
        done += n;
    }
    return std::nullopt;
}

std::string digest_of_bytes(const uint8_t* data, size_t len) { return hex64(fnv1a(fnv_offset_basis, data, len)); }

static void check_room(const std::vector<uint8_t>& bytes, size_t off, size_t width) {
    // The first test keeps the subtraction from wrapping, and off + width, which could overflow,
    // is never formed. In a 512-byte buffer a four-byte field fits at 508 but not at 509.
    if (off > bytes.size() || bytes.size() - off < width) throw std::out_of_range("byte field past the end of the buffer");
}

void put_le32(std::vector<uint8_t>& bytes, size_t off, uint32_t value) {
    check_room(bytes, off, 4);
    // Lowest byte first: 0x11223344 is stored as 44 33 22 11.
    for (int i = 0; i < 4; ++i) bytes[off + i] = static_cast<uint8_t>(value >> (8 * i));
}

void put_be32(std::vector<uint8_t>& bytes, size_t off, uint32_t value) {
    check_room(bytes, off, 4);
    for (int i = 0; i < 4; ++i) bytes[off + i] = static_cast<uint8_t>(value >> (8 * (3 - i)));
}

void put_le16(std::vector<uint8_t>& bytes, size_t off, uint16_t value) {
    check_room(bytes, off, 2);
    bytes[off] = static_cast<uint8_t>(value);
    bytes[off + 1] = static_cast<uint8_t>(value >> 8);
}

void put_be16(std::vector<uint8_t>& bytes, size_t off, uint16_t value) {
    check_room(bytes, off, 2);
    bytes[off] = static_cast<uint8_t>(value >> 8);
    bytes[off + 1] = static_cast<uint8_t>(value);
}

uint32_t get_le32(const std::vector<uint8_t>& bytes, size_t off) {
    check_room(bytes, off, 4);
    uint32_t value = 0;
    // Starts at the highest byte, which is stored last, so each shift makes room for the next
    // lower one.
    for (int i = 3; i >= 0; --i) value = (value << 8) | bytes[off + i];
    return value;
}

uint32_t get_be32(const std::vector<uint8_t>& bytes, size_t off) {
    check_room(bytes, off, 4);
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = (value << 8) | bytes[off + i];
    return value;
}

uint16_t get_le16(const std::vector<uint8_t>& bytes, size_t off) {
    check_room(bytes, off, 2);
    return static_cast<uint16_t>(bytes[off] | (bytes[off + 1] << 8));
}

uint16_t get_be16(const std::vector<uint8_t>& bytes, size_t off) {
    check_room(bytes, off, 2);
    return static_cast<uint16_t>((bytes[off] << 8) | bytes[off + 1]);
}

}  // namespace testsupport
