#include "processor/descriptor_stream.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

namespace zub {

namespace {

constexpr std::size_t window_size = 1 << 16;
constexpr INT64 block = 4096;
// Where a missed read lands in its new window: LibRaw's parsers step back a little
// (to a directory's entries after its values, say).
constexpr INT64 behind = 4 * block;

// Bytes read at `offset` into `data`, fewer only at the end of the file or on an error.
std::size_t read_at(int descriptor, void *data, std::size_t bytes, INT64 offset) {
    std::size_t done = 0;
    while (done < bytes) {
        const ssize_t got =
            pread(descriptor, static_cast<unsigned char *>(data) + done, bytes - done,
                  static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

} // namespace

DescriptorStream::DescriptorStream(int descriptor, INT64 size)
    : descriptor_(descriptor), size_(size) {}

DescriptorStream::Window *DescriptorStream::window_at(std::size_t wanted) {
    ++reads_;
    if (position_ < 0 || position_ >= size_) return nullptr;
    Window *oldest = &windows_[0];
    bool continues = false; // the read starts where a window ends: the file read in order
    for (Window &window : windows_) {
        const INT64 end = window.start + INT64(window.length);
        if (position_ >= window.start && position_ < end) {
            window.used = reads_;
            return &window;
        }
        continues = continues || (window.length != 0 && position_ == end);
        if (window.used < oldest->used) oldest = &window;
    }
    const INT64 aligned = position_ & ~(block - 1);
    const bool ahead = continues || wanted > window_size / 2;
    oldest->start = ahead ? aligned : std::max<INT64>(0, aligned - behind);
    const auto bytes =
        static_cast<std::size_t>(std::min<INT64>(INT64(window_size), size_ - oldest->start));
    if (!oldest->bytes)
        oldest->bytes = std::make_unique_for_overwrite<unsigned char[]>(window_size);
    oldest->length = read_at(descriptor_, oldest->bytes.get(), bytes, oldest->start);
    oldest->used = reads_;
    return position_ < oldest->start + INT64(oldest->length) ? oldest : nullptr;
}

// The stdio calls LibRaw's own file stream makes, on the windows: fread, fgetc, fgets
// and fscanf, with feof's meaning of the end (a read that met it, until the next seek).
int DescriptorStream::read(void *data, size_t size, size_t count) {
    if (size == 0 || count == 0) return 0;
    if (count > std::numeric_limits<std::size_t>::max() / size) return 0;
    const std::size_t bytes = size * count;
    auto *target = static_cast<unsigned char *>(data);
    std::size_t done = 0;
    while (done < bytes) {
        if (bytes - done >= window_size) {
            // Past the windows: straight into `data`, never beyond the size of the open.
            const INT64 left = position_ < 0 ? 0 : std::max<INT64>(0, size_ - position_);
            const auto wanted =
                static_cast<std::size_t>(std::min<INT64>(INT64(bytes - done), left));
            const std::size_t got = read_at(descriptor_, target + done, wanted, position_);
            done += got;
            position_ += static_cast<INT64>(got);
            break;
        }
        const Window *window = window_at(bytes - done);
        if (window == nullptr) break;
        const auto offset = static_cast<std::size_t>(position_ - window->start);
        const std::size_t taken = std::min(bytes - done, window->length - offset);
        std::memcpy(target + done, window->bytes.get() + offset, taken);
        done += taken;
        position_ += static_cast<INT64>(taken);
    }
    if (done < bytes) at_end_ = true;
    return static_cast<int>(done / size);
}

int DescriptorStream::seek(INT64 offset, int whence) {
    INT64 base = 0;
    if (whence == SEEK_CUR) {
        base = position_;
    } else if (whence == SEEK_END) {
        base = size_;
    } else if (whence != SEEK_SET) {
        return -1;
    }
    if ((offset > 0 && base > std::numeric_limits<INT64>::max() - offset) || base + offset < 0) {
        return -1; // fseeko's EINVAL: the position stays
    }
    position_ = base + offset;
    at_end_ = false;
    return 0;
}

int DescriptorStream::get_char() {
    const Window *window = window_at(1);
    if (window == nullptr) {
        at_end_ = true;
        return EOF;
    }
    const unsigned char value = window->bytes[static_cast<std::size_t>(position_ - window->start)];
    ++position_;
    return value;
}

char *DescriptorStream::gets(char *text, int size) {
    if (size < 1) return nullptr;
    int length = 0;
    while (length < size - 1) {
        const int next = get_char();
        if (next == EOF) break;
        text[length++] = static_cast<char>(next);
        if (next == '\n') break;
    }
    if (length == 0 && size > 1) return nullptr;
    text[length] = '\0';
    return text;
}

int DescriptorStream::scanf_one(const char *format, void *value) {
    // LibRaw reads one number at a time ("%d", "%f"): the C library's own fscanf reads it
    // out of these bytes, in memory, so what it takes and leaves is fscanf's to the byte.
    char text[128];
    const INT64 start = position_;
    const auto length = static_cast<std::size_t>(read(text, 1, sizeof text));
    position_ = start;
    at_end_ = false;
    FILE *bytes = length != 0 ? fmemopen(text, length, "r") : nullptr;
    if (bytes == nullptr) {
        at_end_ = length == 0;
        return EOF;
    }
    const int converted = std::fscanf(bytes, format, value);
    const long consumed = std::ftell(bytes);
    at_end_ = std::feof(bytes) != 0 && length < sizeof text;
    std::fclose(bytes);
    position_ = start + std::max(consumed, 0L);
    return converted;
}

} // namespace zub
