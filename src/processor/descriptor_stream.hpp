#pragma once

#include "module/checked_libraw.hpp"

#include <cstddef>
#include <memory>

namespace zub {

// LibRaw's input over a descriptor the caller owns: every read is a pread, so the
// descriptor's offset never moves and no name is ever opened. Reads end at the size the
// open measured: what LibRaw parsed and decodes is the file up to there, so unpack's
// guard asks only that the file has not shrunk below it.
//
// LibRaw asks for a few bytes at a time, going back and forth between a header, its
// directories and the makernotes: reads go through a few windows of the file, each
// refilled (least recently used first) around where a read missed them.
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
    struct Window {
        INT64 start = 0;
        std::size_t length = 0;                 // bytes read from the file
        unsigned long used = 0;                 // when a read last took from it
        std::unique_ptr<unsigned char[]> bytes; // made at its first fill
    };

    // The window holding `position_`, refilled for `wanted` bytes if none does; null at
    // the end or on an error.
    Window *window_at(std::size_t wanted);

    int descriptor_;
    INT64 size_;
    INT64 position_ = 0;
    Window windows_[4];
    unsigned long reads_ = 0;
    bool at_end_ = false; // a read met the end since the last seek (feof)
};

} // namespace zub
