#include "processor/processor.hpp"

#include "module/properties.hpp"
#include "module/registration.hpp"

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

} // namespace

Processor::Processor() : LibRaw(0) { processors().emplace(&imgdata.rawdata, this); }

Processor::~Processor() { processors().erase(&imgdata.rawdata); }

Processor *Processor::owning(const libraw_rawdata_t &record) {
    const auto found = processors().find(&record);
    return found == processors().end() ? nullptr : found->second;
}

void Processor::refuse_while_exported(const char *call) const {
    if (exports_ != 0) {
        throw py::buffer_error(
            std::string(call) +
            "() would free the raw image while a buffer of it is exported; release the "
            "memoryview or array first, or copy it (numpy.array(imgdata.rawdata))");
    }
}

// LibRaw allocates the raw image by raw_width but takes a non-zero raw_pitch as
// its row stride while decoding, so a pitch other than the one open_file left
// makes it read and write outside that image.
void Processor::refuse_foreign_pitch() const {
    const unsigned stage = imgdata.progress_flags & LIBRAW_PROGRESS_THUMB_MASK;
    const bool will_decode = stage >= LIBRAW_PROGRESS_IDENTIFY && stage < LIBRAW_PROGRESS_LOAD_RAW;
    if (will_decode && imgdata.sizes.raw_pitch != opened_pitch_) {
        throw py::value_error("unpack() refused: sizes.raw_pitch is " +
                              std::to_string(imgdata.sizes.raw_pitch) + " but open_file() left " +
                              std::to_string(opened_pitch_) +
                              "; LibRaw would use it as the row stride of an image it "
                              "allocates by raw_width");
    }
}

int Processor::open_file_guarded(const std::string &name) {
    refuse_while_exported("open_file");
    auto &internal = libraw_internal_data.internal_data;
    LibRaw_abstract_datastream *previous = internal.input;
    const bool owned = internal.input_internal != 0;
    const int result = open_file(name.c_str());
    if (internal.input == previous) return result; // the file could not even be opened: nothing changed
    // LibRaw 0.20 disowns its old stream before replacing it, so it never frees it,
    // and on failure keeps a pointer to the new stream it has just deleted.
    if (owned) delete previous;
    if (result != LIBRAW_SUCCESS) internal.input = nullptr;
    opened_pitch_ = imgdata.sizes.raw_pitch;
    return result;
}

int Processor::unpack_guarded() {
    refuse_while_exported("unpack");
    refuse_foreign_pitch();
    const unsigned short *before = imgdata.rawdata.raw_image;
    const int result = unpack();
    // Only a successful unpack allocated for the sizes it leaves; a refused one
    // (a second unpack, say) leaves sizes that Python may have enlarged.
    if (result == LIBRAW_SUCCESS) {
        sized_image_ = imgdata.rawdata.raw_image;
        sized_samples_ =
            std::size_t{imgdata.rawdata.sizes.raw_height} * imgdata.rawdata.sizes.raw_width;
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

void register_processor(py::module_ &module) {
    py::class_<Processor> cls(module, "LibRaw", "libraw processor class", py::is_final());
    cls.def(py::init<>());
    def_record(cls, "imgdata", &LibRaw::imgdata, "Main Data Structure of LibRaw");
    // Bound through references, so None in place of the instance is refused.
    cls.def(
           "open_file",
           [](Processor &self, const std::string &name) { return self.open_file_guarded(name); },
           "open raw image from file with filename")
        .def(
            "unpack", [](Processor &self) { return self.unpack_guarded(); },
            "Unpacks the RAW files of the image, calculates the black level (not for all "
            "formats). The results are placed in imgdata.image.")
        .def(
            "COLOR", [](Processor &self, int row, int col) { return self.color_periodic(row, col); },
            "This call returns pixel color (color component number) in bayer pattern at "
            "row,col. The returned value is in 0..3 range for 4-component Bayer (RGBG2, CMYG "
            "and so on) and in 0..2 range for 3-color data.");
}

} // namespace zub
