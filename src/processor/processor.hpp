#pragma once

#include "module/checked_libraw.hpp"

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

// The guarded processor, free of pybind11: the module (src/processor/binding.cpp) and
// the reader program run the same code.
namespace zub {

class DescriptorStream;

// A call the processor refuses before LibRaw sees it; the module raises ValueError for
// `invalid` and BufferError for `exported`, with the same message.
struct Refusal : std::runtime_error {
    enum Kind { invalid, exported };
    Refusal(Kind kind, const std::string &message) : std::runtime_error(message), kind(kind) {}
    Kind kind;
};

// The file behind LibRaw's stream: which one, and the fewest bytes LibRaw counts on.
struct OpenedFile {
    dev_t device;
    ino_t inode;
    INT64 size;
};

// The fields of the colour record LibRaw's decoders read (the rest of its 187 KB steers
// only the processing after unpack), named as there.
struct OpenedColour {
    decltype(libraw_colordata_t::maximum) maximum;
    decltype(libraw_colordata_t::black) black;
    decltype(libraw_colordata_t::phase_one_data) phase_one_data;
    // 144 KB that no property writes, only a whole-record assignment (or LibRaw's own
    // unpack): taken just before either, not at every open.
    decltype(libraw_colordata_t::cblack) cblack;
    decltype(libraw_colordata_t::curve) curve;
};

// The records LibRaw's decoders read their image description from, and the file
// they read the image from, as the last successful open left them.
struct OpenedImage {
    libraw_image_sizes_t sizes;
    libraw_iparams_t idata;
    OpenedColour color;
    bool tables_kept; // color.cblack and color.curve hold the open's since the last open
    unsigned progress_flags;
    std::optional<OpenedFile> file; // absent if fstat failed on it: unpack refuses then
};

// LibRaw's processor, plus what the module must know to hand out its raw image
// safely: how many samples LibRaw allocated, and how many buffers are exported.
class Processor : public LibRaw {
public:
    Processor();
    ~Processor() override;
    Processor(const Processor &) = delete;
    Processor &operator=(const Processor &) = delete;

    // The processor whose own record this is, or null for any other record.
    static Processor *owning(const libraw_rawdata_t &record);

    // LibRaw's open_file on a name (Refusal: a NUL in it, or a buffer of the raw image
    // exported), with what unpack_guarded checks recorded.
    int open_file_guarded(const std::string &name);
    // The same on a descriptor the caller keeps open until the next open or the
    // processor's end: LibRaw reads it through pread (its offset never moves), so no path
    // is ever opened. FIFOs, sockets, character devices and a descriptor fstat fails on
    // get LIBRAW_IO_ERROR, as their names would.
    int open_descriptor_guarded(int descriptor);
    // LibRaw's unpack, refused (LIBRAW_IO_ERROR) for a file that shrank or was replaced
    // since the open, and (Refusal) for a record changed where the decoders read it.
    int unpack_guarded();
    int color_periodic(int row, int col);
    // To be called before anything but LibRaw's open writes a whole record into this
    // processor's own (the module's record assignments): keeps the colour tables unpack
    // checks, once per open.
    void keep_opened_tables();

    // Samples behind `image` if it is the raw image LibRaw allocated at the last unpack, else 0.
    std::size_t raw_capacity(const unsigned short *image) const;
    void buffer_exported() { ++exports_; }
    void buffer_released() { --exports_; }
    bool buffers_exported() const { return exports_ != 0; }

private:
    void refuse_while_exported(const char *call) const;
    bool will_decode() const;
    void refuse_foreign_image() const;
    bool file_changed() const;

    // Records a successful open for unpack's guard (the file as `measured`, or as its
    // stream's descriptor shows it now); returns `result`.
    int opened(int result, const OpenedFile *measured = nullptr);

    std::size_t exports_ = 0;
    std::unique_ptr<DescriptorStream> descriptor_stream_; // the stream of the last descriptor open
    // Allocated with the processor, so a successful open_file cannot fail to record it.
    const std::unique_ptr<OpenedImage> opened_ = std::make_unique<OpenedImage>();
    const unsigned short *sized_image_ = nullptr;
    std::size_t sized_samples_ = 0;
};

} // namespace zub
