#pragma once

#include "module/checked_libraw.hpp"

#include <cstddef>
#include <vector>

namespace zub {

// LibRaw's input over a descriptor the caller owns: every read is a pread, so the
// descriptor's offset never moves and no name is ever opened. Reads go through a buffer
// of its own, as LibRaw's file streams' do: LibRaw asks for a few bytes at a time.
class DescriptorStream : public LibRaw_abstract_datastream {
public:
    // `size`: the file's size as fstat measured it at the open.
    DescriptorStream(int descriptor, INT64 size);

    int descriptor() const { return descriptor_; }

    int valid() override { return descriptor_ >= 0; }
    int read(void *data, size_t size, size_t count) override;
    int seek(INT64 offset, int whence) override;
    INT64 tell() override { return position_; }
    INT64 size() override { return size_; }
    int get_char() override;
    char *gets(char *text, int size) override;
    int scanf_one(const char *format, void *value) override;
    int eof() override { return at_end_; }
#if LIBRAW_VERSION < LIBRAW_MAKE_VERSION(0, 21, 0) || defined(LIBRAW_OLD_VIDEO_SUPPORT)
    // Only the JPEG 2000 decoding of old video formats asks for it: they get no stream.
    void *make_jas_stream() override { return nullptr; }
#endif

private:
    // Makes the buffer hold the bytes from `position_` on; false at the end or on an error.
    bool fill();

    int descriptor_;
    INT64 size_;
    INT64 position_ = 0;
    std::vector<unsigned char> buffer_;
    INT64 buffer_start_ = 0; // the file offset of buffer_[0]
    std::size_t buffered_ = 0; // bytes of the buffer read from the file
    bool at_end_ = false;      // a read met the end since the last seek (feof)
};

} // namespace zub
