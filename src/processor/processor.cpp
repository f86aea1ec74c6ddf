#include "processor/processor.hpp"

#include "processor/descriptor_stream.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>

namespace zub {

namespace {

// Record address to processor, so a buffer request on a RawData view can find
// the processor whose memory it would expose.
std::unordered_map<const libraw_rawdata_t *, Processor *> &processors() {
    static auto *registry = new std::unordered_map<const libraw_rawdata_t *, Processor *>();
    return *registry;
}

// Every filter layout LibRaw uses repeats within this many rows and columns.
constexpr int filter_period = 48;

int floor_mod(int value) {
    const int rest = value % filter_period;
    return rest < 0 ? rest + filter_period : rest;
}

template <class T> std::string shown(const T &value) {
    if constexpr (std::is_same_v<T, char>) {
        return std::to_string(int{value});
    } else {
        return std::to_string(value);
    }
}

// "path is X but open_file() left Y" for the first element that differs, if any.
template <class T>
std::optional<std::string> difference(const std::string &path, const T &now, const T &opened) {
    if (std::memcmp(&now, &opened, sizeof(T)) == 0) return std::nullopt;
    if constexpr (std::is_array_v<T>) {
        for (std::size_t index = 0; index < std::extent_v<T>; ++index) {
            auto found =
                difference(path + "[" + std::to_string(index) + "]", now[index], opened[index]);
            if (found) return found;
        }
        return std::nullopt;
    } else {
        return path + " is " + shown(now) + " but open_file() left " + shown(opened);
    }
}

struct GuardedField {
    std::optional<std::string> (*differs)(const libraw_data_t &now, const OpenedImage &opened);
    const char *use; // what LibRaw's unpack() and decoders take the field as (0.20.2, 0.22.2)
};

#define ZUB_GUARDED(path, use)                                                                     \
    GuardedField {                                                                                 \
        [](const libraw_data_t &now, const OpenedImage &opened) {                                  \
            return difference(#path, now.path, opened.path);                                       \
        },                                                                                         \
            use                                                                                    \
    }

// A colour table: as the open left it until it was kept.
#define ZUB_GUARDED_TABLE(path, use)                                                               \
    GuardedField {                                                                                 \
        [](const libraw_data_t &now, const OpenedImage &opened) {                                  \
            return opened.tables_kept ? difference(#path, now.path, opened.path) : std::nullopt;   \
        },                                                                                         \
            use                                                                                    \
    }

// Every field Python can write that unpack() or a decoder takes as a size, a stride,
// a bound or a sample format. Any other value only steers processing after unpack.
const GuardedField guarded_fields[] = {
    ZUB_GUARDED(progress_flags, "the stage that decides whether unpack() decodes at all"),
    ZUB_GUARDED(sizes.raw_height, "the rows it allocates and the rows its decoders write"),
    ZUB_GUARDED(sizes.raw_width, "the row length it allocates and its decoders' row stride"),
    ZUB_GUARDED(sizes.raw_pitch, "the row stride in bytes, used beyond the rows it allocates "
                                 "by raw_width"),
    ZUB_GUARDED(sizes.height, "the visible rows, which widen the allocation and bound decoding"),
    ZUB_GUARDED(sizes.width, "the visible columns, which widen the allocation and bound "
                             "decoding"),
    ZUB_GUARDED(sizes.top_margin, "the offset of the visible rows, which widens the allocation"),
    ZUB_GUARDED(sizes.left_margin, "the offset of the visible columns, which widens the "
                                   "allocation"),
    ZUB_GUARDED(sizes.mask, "the masked areas read for the black levels"),
    ZUB_GUARDED(idata.filters, "the colour layout, which chooses between one and four samples "
                               "per pixel"),
    ZUB_GUARDED(idata.colors, "the number of colour planes, which chooses the sample layout"),
    ZUB_GUARDED(idata.xtrans, "the X-Trans colour of each sample"),
    ZUB_GUARDED(idata.xtrans_abs, "the X-Trans colour of each sample in the compressed decoder"),
    ZUB_GUARDED(idata.raw_count, "the number of frames, which bounds the frame decoded"),
    ZUB_GUARDED(idata.dng_version, "the rules its lossless JPEG decoder reads headers by"),
    ZUB_GUARDED(color.maximum, "the sample range its unpacked decoders count bits up to, "
                               "without end above 2^30"),
    ZUB_GUARDED(color.black, "the black level decoders subtract from samples"),
    ZUB_GUARDED_TABLE(color.cblack,
                      "the black levels per channel and the size of the black pattern "
                      "(cblack[4] x cblack[5]) that indexes them"),
    ZUB_GUARDED_TABLE(color.curve, "the table decoders map every sample through"),
    ZUB_GUARDED(color.phase_one_data.format, "the bit layout of Phase One samples"),
    ZUB_GUARDED(color.phase_one_data.key_off, "the file offset of the Phase One key"),
    ZUB_GUARDED(color.phase_one_data.tag_21a, "a Phase One correction constant"),
    ZUB_GUARDED(color.phase_one_data.t_black, "the Phase One black level"),
    ZUB_GUARDED(color.phase_one_data.split_col, "the column the Phase One decoder loops to"),
    ZUB_GUARDED(color.phase_one_data.black_col, "the file offset of the Phase One column "
                                                "blacks"),
    ZUB_GUARDED(color.phase_one_data.split_row, "the row the Phase One decoder loops to"),
    ZUB_GUARDED(color.phase_one_data.black_row, "the file offset of the Phase One row blacks"),
    ZUB_GUARDED(color.phase_one_data.tag_210, "a Phase One correction constant"),
};

#undef ZUB_GUARDED
#undef ZUB_GUARDED_TABLE

// LibRaw 0.20's open_file reads a file through a LibRaw_file_datastream (a std::filebuf)
// up to 250 MB and through a LibRaw_bigfile_datastream (a FILE *) above; from 0.21 on
// it makes only the latter (libraw.h then defines LIBRAW_NO_IOSTREAMS_DATASTREAM and
// leaves the former out). Neither shows its descriptor, so these reach the protected
// members that hold it.
#ifndef LIBRAW_NO_IOSTREAMS_DATASTREAM
#ifndef __GLIBCXX__
#error "the descriptor of LibRaw's file stream is read out of libstdc++'s std::filebuf"
#endif

struct FileStreamAccess : LibRaw_file_datastream {
    static std::streambuf *buffer(LibRaw_file_datastream &stream) {
        return (stream.*&FileStreamAccess::f).get();
    }
};

struct FilebufAccess : std::filebuf {
    static int descriptor(std::filebuf &buffer) { return (buffer.*&FilebufAccess::_M_file).fd(); }
};
#endif

struct BigFileStreamAccess : LibRaw_bigfile_datastream {
    static FILE *file(LibRaw_bigfile_datastream &stream) { return stream.*&BigFileStreamAccess::f; }
};

// The descriptor LibRaw reads its file through, or -1 (the opens make no other streams).
int stream_descriptor(LibRaw_abstract_datastream &stream) {
    if (auto *own = dynamic_cast<DescriptorStream *>(&stream)) return own->descriptor();
#ifndef LIBRAW_NO_IOSTREAMS_DATASTREAM
    if (auto *file = dynamic_cast<LibRaw_file_datastream *>(&stream)) {
        auto *buffer = dynamic_cast<std::filebuf *>(FileStreamAccess::buffer(*file));
        return buffer != nullptr ? FilebufAccess::descriptor(*buffer) : -1;
    }
#endif
    if (auto *file = dynamic_cast<LibRaw_bigfile_datastream *>(&stream)) {
        FILE *handle = BigFileStreamAccess::file(*file);
        return handle != nullptr ? fileno(handle) : -1;
    }
    return -1;
}

std::optional<struct stat> stream_file_status(LibRaw_abstract_datastream &stream) {
    struct stat status;
    if (fstat(stream_descriptor(stream), &status) != 0) return std::nullopt;
    return status;
}

// LibRaw's decoders bound their reads by the size its stream measured at open: unpack
// counts on the larger of that and the file's size once open_file has parsed it.
std::optional<OpenedFile> opened_file(LibRaw_abstract_datastream &stream) {
    const auto status = stream_file_status(stream);
    if (!status) return std::nullopt;
    return OpenedFile{status->st_dev, status->st_ino,
                      std::max<INT64>(status->st_size, stream.size())};
}

// Names LibRaw is not given. Opening a FIFO waits for a writer, with the interpreter
// lock held, and LibRaw seeks in what it reads anyway. A name stat() fails on gets
// LIBRAW_IO_ERROR, as LibRaw 0.20's open_file answers it: 0.22's file stream leaves its
// size unset then, and its open_file compares that size with its limits before it asks
// whether the file opened, so its answer (LIBRAW_TOO_BIG or LIBRAW_IO_ERROR) would
// depend on leftover memory. Directories and block devices are LibRaw's to report.
bool kept_from_libraw(const struct stat &status) {
    return S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode) || S_ISCHR(status.st_mode);
}

bool kept_from_libraw(const std::string &name) {
    struct stat status;
    return stat(name.c_str(), &status) != 0 || kept_from_libraw(status);
}

} // namespace

Processor::Processor() : LibRaw(0) { processors().emplace(&imgdata.rawdata, this); }

Processor::~Processor() { processors().erase(&imgdata.rawdata); }

Processor *Processor::owning(const libraw_rawdata_t &record) {
    const auto found = processors().find(&record);
    return found == processors().end() ? nullptr : found->second;
}

void Processor::refuse_while_exported(const char *call) const {
    if (exports_ != 0) {
        throw Refusal(
            Refusal::exported,
            std::string(call) +
                "() would free the raw image while a buffer of it is exported; release the "
                "memoryview or array first, or copy it (numpy.array(imgdata.rawdata))");
    }
}

// unpack() decodes the image open_file() found: LibRaw allocates from the records
// and its decoders trust them and the file alike, so a record Python changed in
// between can make them write outside the allocation, and a file that shrank can
// make them never finish.
bool Processor::will_decode() const {
    const unsigned stage = imgdata.progress_flags & LIBRAW_PROGRESS_THUMB_MASK;
    return stage >= LIBRAW_PROGRESS_IDENTIFY && stage < LIBRAW_PROGRESS_LOAD_RAW &&
           libraw_internal_data.internal_data.input != nullptr;
}

void Processor::refuse_foreign_image() const {
    for (const GuardedField &field : guarded_fields) {
        if (const auto found = field.differs(imgdata, *opened_)) {
            throw Refusal(Refusal::invalid, "unpack() refused: " + *found +
                                                "; LibRaw takes it as " + field.use +
                                                ", so set it back or open the file again");
        }
    }
}

// Asked of the descriptor LibRaw reads, not of the name: a file renamed over the
// name leaves the one LibRaw holds open as it was.
bool Processor::file_changed() const {
    const auto now = stream_file_status(*libraw_internal_data.internal_data.input);
    const auto &opened = opened_->file;
    return !now || !opened || now->st_dev != opened->device || now->st_ino != opened->inode ||
           now->st_size < opened->size;
}

int Processor::open_file_guarded(const std::string &name) {
    if (name.find('\0') != std::string::npos) {
        throw Refusal(Refusal::invalid, "embedded null byte");
    }
    refuse_while_exported("open_file");
    if (kept_from_libraw(name)) return LIBRAW_IO_ERROR;
    auto &internal = libraw_internal_data.internal_data;
    LibRaw_abstract_datastream *previous = internal.input;
    const bool owned = internal.input_internal != 0;
    // LibRaw (0.20.2 and 0.22.2 alike) disowns its old stream before replacing it, so
    // it never frees it, except when allocating the new stream fails: then recycle()
    // frees it. The module owns it for the whole call, so that only the module frees it.
    internal.input_internal = 0;
    const int result = open_file(name.c_str());
    if (internal.input == previous) { // the file could not even be opened: nothing changed
        internal.input_internal = owned;
        return result;
    }
    if (owned) delete previous;
    descriptor_stream_.reset(); // LibRaw no longer points at it
    return opened(result);
}

int Processor::open_descriptor_guarded(int descriptor) {
    refuse_while_exported("open_file");
    struct stat status;
    if (fstat(descriptor, &status) != 0 || kept_from_libraw(status)) return LIBRAW_IO_ERROR;
    auto stream = std::make_unique<DescriptorStream>(descriptor, INT64{status.st_size});
    const LibRaw_abstract_datastream *previous = libraw_internal_data.internal_data.input;
    // Past its first checks open_datastream recycles (freeing LibRaw's own stream) and
    // points at the new one; before them nothing changed, the old stream included.
    const int result = open_datastream(stream.get());
    if (libraw_internal_data.internal_data.input == previous) return result;
    descriptor_stream_ = std::move(stream);
    // The stream reads no further than this size: what the guard counts on.
    const OpenedFile measured{status.st_dev, status.st_ino, INT64{status.st_size}};
    return opened(result, &measured);
}

int Processor::opened(int result, const OpenedFile *measured) {
    auto &internal = libraw_internal_data.internal_data;
    // On failure LibRaw keeps a pointer to a stream it has deleted (its own) or that
    // the next open drops (ours).
    if (result != LIBRAW_SUCCESS) {
        internal.input = nullptr;
        return result;
    }
    // In place, the colour record's small decoder fields only; its tables wait for
    // keep_opened_tables.
    OpenedImage &opened = *opened_;
    opened.sizes = imgdata.sizes;
    opened.idata = imgdata.idata;
    const libraw_colordata_t &color = imgdata.color;
    opened.color.maximum = color.maximum;
    opened.color.black = color.black;
    opened.color.phase_one_data = color.phase_one_data;
    opened.tables_kept = false;
    opened.progress_flags = imgdata.progress_flags;
    opened.file = measured ? std::optional(*measured) : opened_file(*internal.input);
    return result;
}

void Processor::keep_opened_tables() {
    OpenedImage &opened = *opened_;
    if (opened.tables_kept) return;
    const libraw_colordata_t &color = imgdata.color;
    std::copy(std::begin(color.cblack), std::end(color.cblack), opened.color.cblack);
    std::copy(std::begin(color.curve), std::end(color.curve), opened.color.curve);
    opened.tables_kept = true;
}

int Processor::unpack_guarded() {
    refuse_while_exported("unpack");
    if (will_decode()) {
        refuse_foreign_image();
        if (file_changed()) return LIBRAW_IO_ERROR;
        keep_opened_tables(); // LibRaw's decoders may write them (Nikon's curve)
    }
    const unsigned short *before = imgdata.rawdata.raw_image;
    const int result = unpack();
    // Only a successful unpack allocated for the sizes it leaves; a refused one
    // (a second unpack, say) leaves sizes that Python may have enlarged.
    if (result == LIBRAW_SUCCESS) {
        sized_image_ = imgdata.rawdata.raw_image;
        sized_samples_ =
            std::size_t{imgdata.rawdata.sizes.raw_height} * imgdata.rawdata.sizes.raw_width;
        // From now on LibRaw decodes again only if Python copies in an earlier stage.
        opened_->progress_flags = imgdata.progress_flags;
    } else if (imgdata.rawdata.raw_image != before) {
        // A failed unpack that left a new allocation may have it where the old image
        // was freed: the old size must not apply to it.
        sized_image_ = nullptr;
        sized_samples_ = 0;
    }
    return result;
}

int Processor::color_periodic(int row, int col) { return COLOR(floor_mod(row), floor_mod(col)); }

std::size_t Processor::raw_capacity(const unsigned short *image) const {
    return image != nullptr && image == sized_image_ ? sized_samples_ : 0;
}

} // namespace zub
