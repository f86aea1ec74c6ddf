/*
 * Writes a raw file's header values into a reply record laid out by metadata_layout, and supplies
 * conversions the Python catalogue path shares: the filter tile, capture time, known exposure
 * values, lens and GPS position. write_metadata walks imgdata in the layout's field order, opening
 * a nested RecordWriter or ListWriter for each group and finishing it before the next field. When
 * asked, it unpacks, recording the code and the levels read afterwards, and writes the lens after
 * that step. colour_table samples COLOR over one period and repeats it across tile_period squared,
 * and filter_tile cuts the smallest repeating block from that table.
 */
#include "native/core/metadata.hpp"

#include "native/core/fields.hpp"

#include <libraw/libraw.h>

#include <array>
#include <cmath>
#include <cstring>

namespace zub::core {

namespace {

using namespace declare;

// Nameless fields describe list elements: int_row is a list of ints of any length, and four_floats
// is exactly four floats.
const Field an_int = integer("");
const Field a_float = floating("");
const Field int_row = list("", an_int);
const Field four_floats = list("", a_float, 4);

const Layout camera_layout{"camera",
                           {text("make"), text("model"), text("normalized_make"),
                            text("normalized_model"), text("software")}};
// Both are nullable, as capture_time may find no time.
const Layout taken_layout{"taken", {text("text", true), integer("epoch", true)}};
const Layout exposure_layout{"exposure",
                             {floating("iso", true), floating("shutter", true),
                              floating("aperture", true), floating("focal_length", true)}};
const Layout sizes_layout{"sizes",
                          {integer("raw_width"), integer("raw_height"), integer("width"),
                           integer("height"), integer("left_margin"), integer("top_margin"),
                           integer("iwidth"), integer("iheight"), floating("pixel_aspect"),
                           integer("flip")}};
const Layout levels_layout{
    "levels", {integer("black"), integer("maximum"), integer("data_maximum"), integer("raw_bps")}};
// The lens name is raw bytes, never decoded as text.
const Layout lens_layout{"lens",
                         {bytes("name", true), floating("min_focal", true),
                          floating("max_focal", true), floating("max_aperture_wide", true),
                          floating("max_aperture_tele", true)}};
// Only the whole record is nullable; a present position has all three numbers.
const Layout position_layout{"position",
                             {floating("latitude"), floating("longitude"), floating("altitude")}};

// What COLOR gives at every photosite without a filter mosaic.
constexpr int no_mosaic = 6;
// The lens record's numbers: 0 (or less) where the file does not say.
std::optional<double> positive(float value) {
    // Zero, negatives and NaN (which compares false) all give none.
    if (value > 0) return double{value};
    return std::nullopt;
}

// The shortest period that repeats over all the table's lines (line(i) == line(i %
// period)), seen at least twice; 0 if none.
template <class Same> int smallest_period(Same same) {
    // Only divisors of tile_period up to its half are tried, so a found period repeats at least
    // twice and tiles the table evenly.
    for (int period = 1; period <= tile_period / 2; ++period) {
        if (tile_period % period != 0) continue;
        bool repeats = true;
        for (int line = period; line < tile_period && repeats; ++line) {
            repeats = same(line, line % period);
        }
        if (repeats) return period;
    }
    return 0;
}

// For example, 52°, 30' and 36" give 52 + 0.5 + 0.01 = 52.51.
double degrees(const float (&sexagesimal)[3], bool negative) {
    const double value =
        double{sexagesimal[0]} + double{sexagesimal[1]} / 60.0 + double{sexagesimal[2]} / 3600.0;
    return negative ? -value : value;
}

void write_position(const libraw_gps_info_t &gps, RecordWriter &record) {
    const auto position = read_position(gps);
    if (!position) {
        record.nil("place");
        return;
    }
    RecordWriter place = record.record("place");
    place.floating("latitude", position->latitude);
    place.floating("longitude", position->longitude);
    place.floating("altitude", position->altitude);
    place.finish();
}

// The record is always present; a name the file leaves empty is written as nil.
void write_lens(const libraw_lensinfo_t &record_lens, RecordWriter &record) {
    const Lens lens = read_lens(record_lens);
    RecordWriter written = record.record("lens");
    if (lens.name) {
        written.bytes("name", *lens.name);
    } else {
        written.nil("name");
    }
    written.floating("min_focal", lens.min_focal);
    written.floating("max_focal", lens.max_focal);
    written.floating("max_aperture_wide", lens.max_aperture_wide);
    written.floating("max_aperture_tele", lens.max_aperture_tele);
    written.finish();
}

// Takes the writer by rvalue so record.record(...) can be passed straight in and finished here.
void write_levels(const libraw_colordata_t &color, RecordWriter &&levels) {
    levels.integer("black", color.black);
    levels.integer("maximum", color.maximum);
    levels.integer("data_maximum", color.data_maximum);
    levels.integer("raw_bps", color.raw_bps);
    levels.finish();
}

// The caller declares the list's length, 4 at both uses, matching N.
template <std::size_t N> void write_floats(ListWriter &&list, const float (&values)[N]) {
    for (const float value : values)
        list.floating(value);
    list.finish();
}

} // namespace

const Layout metadata_layout{
    "metadata",
    {record("camera", camera_layout), text("cdesc"), text("artist"), text("desc"),
     record("taken", taken_layout), record("exposure", exposure_layout),
     record("sizes", sizes_layout), integer("filters"), list("tile", int_row),
     list("cam_mul", a_float, 4), list("rgb_cam", four_floats, 3),
     floating("baseline_exposure", true), record("levels", levels_layout),
     integer("unpack_code", true), record("unpack_levels", levels_layout, true),
     record("lens", lens_layout), record("place", position_layout, true)}};

ColourTable colour_table(Processor &processor) {
    // COLOR repeats every 6 photosites for X-Trans and within 16 for every other layout
    // (Leaf's 16x16, FC's 8x2 mask, a SuperCCD's turned one): a ninth of the calls.
    const int period = processor.imgdata.idata.filters == 9 ? 6 : 16;
    ColourTable table{};
    for (int row = 0; row < period; ++row) {
        for (int col = 0; col < period; ++col)
            table[row][col] = processor.COLOR(row, col);
    }
    // Cells beyond the sampled block repeat it: with period 6, row 7, column 13 takes row 1,
    // column 1.
    for (int row = 0; row < tile_period; ++row) {
        for (int col = 0; col < tile_period; ++col)
            table[row][col] = table[row % period][col % period];
    }
    return table;
}

std::vector<std::vector<int>> filter_tile(Processor &processor) {
    const ColourTable table = colour_table(processor);
    // A table holding only no_mosaic means no filter pattern, and the tile stays empty.
    bool mosaic = false;
    for (const auto &row : table) {
        for (const int value : row)
            mosaic = mosaic || value != no_mosaic;
    }
    if (!mosaic) return {};
    // Rows are compared whole for the height; columns are compared down every row for the width.
    const int height = smallest_period([&](int a, int b) { return table[a] == table[b]; });
    const int width = smallest_period([&](int a, int b) {
        for (int row = 0; row < tile_period; ++row) {
            if (table[row][a] != table[row][b]) return false;
        }
        return true;
    });
    // No repeat within the table on either axis also gives an empty tile.
    if (height == 0 || width == 0) return {};
    std::vector<std::vector<int>> tile(height);
    for (int row = 0; row < height; ++row) {
        // The tile is the table's top-left block, for example 2 rows of 2 for a table that repeats
        // every 2 both ways.
        tile[row].assign(table[row].begin(), table[row].begin() + width);
    }
    return tile;
}

std::optional<double> known(float value) {
    // Unlike positive, negative values are kept; only zero and non-finite ones give none.
    if (value == 0 || !std::isfinite(value)) return std::nullopt;
    return double{value};
}

Lens read_lens(const libraw_lensinfo_t &lens) {
    Lens read{std::nullopt, positive(lens.MinFocal), positive(lens.MaxFocal),
              positive(lens.MaxAp4MinFocal), positive(lens.MaxAp4MaxFocal)};
    const std::size_t length = strnlen(lens.Lens, sizeof lens.Lens);
    if (length != 0) read.name = std::string(lens.Lens, length);
    return read;
}

std::optional<Position> read_position(const libraw_gps_info_t &gps) {
    if (!gps.gpsparsed) return std::nullopt;
    // S and W make the degrees negative, and altref 1 (EXIF's below sea level) makes the altitude
    // negative.
    const Position position{degrees(gps.latitude, gps.latref == 'S'),
                            degrees(gps.longitude, gps.longref == 'W'),
                            gps.altref == 1 ? -double{gps.altitude} : double{gps.altitude}};
    // A position of exactly 0, 0, 0 counts as none.
    if (position.latitude == 0 && position.longitude == 0 && position.altitude == 0) {
        return std::nullopt;
    }
    return position;
}

std::optional<CaptureTime> capture_time(std::time_t timestamp) {
    std::tm clock{};
    char shown[32];
    // The text is the local time in capture_time_format; strftime returns 0 when it does not fit
    // shown's 32 bytes.
    if (localtime_r(&timestamp, &clock) == nullptr ||
        std::strftime(shown, sizeof shown, capture_time_format, &clock) == 0) {
        return std::nullopt;
    }
    const int year = clock.tm_year + 1900;
    if (year < 1 || year > 9999) return std::nullopt; // not four digits: no time Python reads
    std::tm again = clock;
    // mktime works on a copy with DST left to it, so clock stays as read for timegm.
    again.tm_isdst = -1;
    if (std::mktime(&again) == 0) return std::nullopt; // LibRaw keeps 0 when the file has no time
    // epoch reads the local wall clock as if it were UTC: at UTC+2, a timestamp of 1000 gives
    // 8200.
    return CaptureTime{shown, static_cast<long long>(timegm(&clock))};
}

void write_metadata(Processor &processor, bool unpack, RecordWriter &record) {
    const libraw_data_t &data = processor.imgdata;
    const libraw_iparams_t &idata = data.idata;
    const libraw_image_sizes_t &sizes = data.sizes;
    const libraw_colordata_t &color = data.color;
    const libraw_imgother_t &other = data.other;
    {
        RecordWriter camera = record.record("camera");
        camera.text("make", idata.make);
        camera.text("model", idata.model);
        camera.text("normalized_make", idata.normalized_make);
        camera.text("normalized_model", idata.normalized_model);
        camera.text("software", idata.software);
        camera.finish();
    }
    record.text("cdesc", idata.cdesc);
    record.text("artist", other.artist);
    record.text("desc", other.desc);
    {
        RecordWriter taken = record.record("taken");
        const auto time = capture_time(other.timestamp);
        if (time) {
            taken.text("text", time->text);
            taken.integer("epoch", time->epoch);
        } else {
            taken.nil("text");
            taken.nil("epoch");
        }
        taken.finish();
    }
    {
        RecordWriter exposure = record.record("exposure");
        exposure.floating("iso", known(other.iso_speed));
        exposure.floating("shutter", known(other.shutter));
        exposure.floating("aperture", known(other.aperture));
        exposure.floating("focal_length", known(other.focal_len));
        exposure.finish();
    }
    {
        RecordWriter written = record.record("sizes");
        written.integer("raw_width", sizes.raw_width);
        written.integer("raw_height", sizes.raw_height);
        written.integer("width", sizes.width);
        written.integer("height", sizes.height);
        written.integer("left_margin", sizes.left_margin);
        written.integer("top_margin", sizes.top_margin);
        written.integer("iwidth", sizes.iwidth);
        written.integer("iheight", sizes.iheight);
        written.floating("pixel_aspect", sizes.pixel_aspect);
        written.integer("flip", sizes.flip);
        written.finish();
    }
    record.integer("filters", idata.filters);
    {
        const auto tile = filter_tile(processor);
        // The row count is declared before the rows; each row then declares its own length.
        ListWriter rows = record.list("tile", tile.size());
        for (const auto &line : tile) {
            ListWriter values = rows.list(line.size());
            for (const int value : line)
                values.integer(value);
            values.finish();
        }
        rows.finish();
    }
    write_floats(record.list("cam_mul", 4), color.cam_mul);
    {
        ListWriter rows = record.list("rgb_cam", 3);
        for (const auto &row : color.rgb_cam)
            write_floats(rows.list(4), row);
        rows.finish();
    }
    const float baseline = color.dng_levels.baseline_exposure;
    if (baseline == no_baseline_exposure) {
        record.nil("baseline_exposure");
    } else {
        record.floating("baseline_exposure", baseline);
    }
    write_levels(color, record.record("levels"));
    // Without unpack, both fields are nil, so every reply has the same fields.
    if (!unpack) {
        record.nil("unpack_code");
        record.nil("unpack_levels");
    } else {
        // checked throws only for memory codes; any other failure is recorded as the code, and the
        // reply still completes.
        const int code = checked(processor.unpack_guarded());
        record.integer("unpack_code", code);
        if (code == LIBRAW_SUCCESS) {
            // The levels are read again after unpack, next to the ones written before it.
            write_levels(processor.imgdata.color, record.record("unpack_levels"));
        } else {
            record.nil("unpack_levels");
        }
    }
    // After unpack, as LibRaw's decoders of some formats (CR3) fill in the lens then.
    write_lens(data.lens, record);
    write_position(other.parsed_gps, record);
}

void metadata_op(Processor &processor, const Value &args, Packer &reply, Images &images) {
    RecordWriter record(reply, images, metadata_layout);
    // The args' unpack flag decides whether write_metadata unpacks.
    write_metadata(processor, args.flag("unpack"), record);
    record.finish();
}

} // namespace zub::core
