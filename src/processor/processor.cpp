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

int Processor::open_file_guarded(const std::string &name) {
    refuse_while_exported("open_file");
    return open_file(name.c_str());
}

int Processor::unpack_guarded() {
    refuse_while_exported("unpack");
    const int result = unpack();
    sized_image_ = imgdata.rawdata.raw_image;
    sized_samples_ = std::size_t{imgdata.rawdata.sizes.raw_height} * imgdata.rawdata.sizes.raw_width;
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
