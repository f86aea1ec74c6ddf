#include "processor/descriptor_stream.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

namespace zub {

namespace {

// As large as LibRaw's own buffered stream's: a parse reads a few bytes here and there.
constexpr std::size_t buffer_size = 1 << 16;

// Bytes read at `offset` into `data`, fewer only at the end of the file or on an error.
std::size_t read_at(int descriptor, void *data, std::size_t bytes, INT64 offset) {
    std::size_t done = 0;
    while (done < bytes) {
        const ssize_t got = pread(descriptor, static_cast<unsigned char *>(data) + done,
                                  bytes - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

} // namespace

DescriptorStream::DescriptorStream(int descriptor, INT64 size)
    : descriptor_(descriptor), size_(size), buffer_(buffer_size) {}

bool DescriptorStream::fill() {
    if (position_ < 0) return false;
    buffer_start_ = position_;
    buffered_ = read_at(descriptor_, buffer_.data(), buffer_.size(), position_);
    return buffered_ != 0;
}

// The stdio calls LibRaw's own file stream makes, on the buffer: fread, fgetc, fgets and
// fscanf, with feof's meaning of the end (a read that met it, until the next seek).
int DescriptorStream::read(void *data, size_t size, size_t count) {
    if (size == 0 || count == 0) return 0;
    if (count > std::numeric_limits<std::size_t>::max() / size) return 0;
    const std::size_t bytes = size * count;
    auto *target = static_cast<unsigned char *>(data);
    std::size_t done = 0;
    while (done < bytes) {
        const INT64 offset = position_ - buffer_start_;
        if (position_ >= 0 && offset >= 0 && static_cast<std::size_t>(offset) < buffered_) {
            const std::size_t taken =
                std::min(bytes - done, buffered_ - static_cast<std::size_t>(offset));
            std::memcpy(target + done, buffer_.data() + offset, taken);
            done += taken;
            position_ += static_cast<INT64>(taken);
        } else if (bytes - done >= buffer_.size()) {
            const std::size_t wanted = bytes - done; // past the buffer: straight into `data`
            const std::size_t got =
                position_ < 0 ? 0 : read_at(descriptor_, target + done, wanted, position_);
            done += got;
            position_ += static_cast<INT64>(got);
            if (got < wanted) break;
        } else if (!fill()) {
            break;
        }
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
    const INT64 offset = position_ - buffer_start_;
    if (!(position_ >= 0 && offset >= 0 && static_cast<std::size_t>(offset) < buffered_)) {
        if (!fill()) {
            at_end_ = true;
            return EOF;
        }
    }
    const unsigned char value = buffer_[static_cast<std::size_t>(position_ - buffer_start_)];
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
    // LibRaw reads one number at a time ("%d", "%f"): what fscanf would read of it lies
    // within these bytes.
    char text[128];
    const INT64 start = position_;
    const int length = read(text, 1, sizeof text - 1);
    text[length] = '\0';
    position_ = start;
    if (length == 0) return EOF;
    at_end_ = false;
    const std::string counted = std::string(format) + "%n";
    int consumed = 0;
    const int converted = std::sscanf(text, counted.c_str(), value, &consumed);
    if (converted < 1) return converted == EOF ? EOF : 0;
    position_ = start + consumed;
    if (consumed == length && length < static_cast<int>(sizeof text) - 1) at_end_ = true;
    return converted;
}

} // namespace zub
