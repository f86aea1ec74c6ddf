#pragma once

#include "native/core/op.hpp"

#include <array>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace zub::core {

extern const Layout metadata_layout;

// LibRaw's baseline_exposure when the file is not a DNG.
constexpr float no_baseline_exposure = -999.0F;

// LibRaw holds 0 for a number the file does not have; a file may give NaN or infinity.
std::optional<double> known(float value);

// metadata.Metadata's values of the processor's open file, unpacking it when asked, as
// one record of metadata_layout.
void write_metadata(Processor &processor, bool unpack, RecordWriter &record);

void metadata_op(Processor &processor, const Value &args, Packer &reply, Images &images);

// COLOR over one period, rows first, from the top left of the visible area.
using ColourTable = std::array<std::array<int, tile_period>, tile_period>;
ColourTable colour_table(Processor &processor);

// The smallest tile of COLOR's indices that repeats over a period: empty without a mosaic,
// or when nothing smaller than the period repeats.
std::vector<std::vector<int>> filter_tile(Processor &processor);

// The camera's clock as the module's OtherParameters.timestamp shows it (localtime), and
// that clock read as UTC; none where it is unknown (0) or cannot be shown.
struct CaptureTime {
    std::string text;
    long long epoch;
};
std::optional<CaptureTime> capture_time(std::time_t timestamp);

// imgdata.lens as EXIF (LensModel, LensInfo) or DNG give it; none where the file does
// not say (LibRaw keeps 0 and an empty name).
struct Lens {
    std::optional<std::string> name;
    std::optional<double> min_focal;
    std::optional<double> max_focal;
    std::optional<double> max_aperture_wide;
    std::optional<double> max_aperture_tele;
};
Lens read_lens(const libraw_lensinfo_t &lens);

// imgdata.other.parsed_gps in signed decimal degrees and metres.
struct Position {
    double latitude;  // north positive
    double longitude; // east positive
    double altitude;  // above sea level positive
};
// None unless LibRaw parsed a GPS block with a value in it: some files carry one that is
// all zero (LibRaw marks it parsed all the same).
std::optional<Position> read_position(const libraw_gps_info_t &gps);

} // namespace zub::core
