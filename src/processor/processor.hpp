#pragma once

#include "module/checked_libraw.hpp"

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace zub {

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
    decltype(libraw_colordata_t::cblack) cblack;
    decltype(libraw_colordata_t::curve) curve;
    decltype(libraw_colordata_t::phase_one_data) phase_one_data;
};

// The records LibRaw's decoders read their image description from, and the file
// they read the image from, as the last successful open_file left them.
struct OpenedImage {
    libraw_image_sizes_t sizes;
    libraw_iparams_t idata;
    OpenedColour color;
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

    int open_file_guarded(const std::string &name);
    int unpack_guarded();
    int color_periodic(int row, int col);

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

    std::size_t exports_ = 0;
    // Allocated with the processor, so a successful open_file cannot fail to record it.
    const std::unique_ptr<OpenedImage> opened_ = std::make_unique<OpenedImage>();
    const unsigned short *sized_image_ = nullptr;
    std::size_t sized_samples_ = 0;
};

} // namespace zub
