/*
 * Builds the "raw" op's reply: the four LibRaw records as they stand after open_file, the colour
 * table over one tile period, and, when the args ask, the records again after unpack and the raw
 * sample buffer. The record layouts are derived once from the field tables by RecordLayouts, and
 * RecordVisitor walks those same tables to write values, so layout and writer follow one field
 * order. Each RecordWriter checks its puts against its layout, so a field out of order or of the
 * wrong kind throws.
 */
#include "native/core/raw.hpp"

#include "native/core/fields.hpp"
#include "native/core/metadata.hpp"
#include "records/tables.hpp"

#include <libraw/libraw.h>

#include <map>
#include <string>

namespace zub::core {

namespace {

using namespace declare;

// The module's records as reply layouts, one per record class and named after it, from
// the field tables the module registers its properties from: numbers as int or float,
// texts as their bytes, arrays by dtype and shape, the capture time as the module's text.
class RecordLayouts {
public:
    // Two passes: the first makes an empty layout for every record class, so the second can point
    // a nested record field at its layout by class name whatever order for_each_record visits the
    // classes in.
    RecordLayouts() {
        fields::for_each_record([this]<class Record>() {
            layouts_.try_emplace(fields::Table<Record>::class_name,
                                 Layout{fields::Table<Record>::class_name, {}});
        });
        fields::for_each_record([this]<class Record>() {
            Layout &layout = layouts_.at(fields::Table<Record>::class_name);
            for (const fields::Field &field : fields::layout<Record>())
                layout.fields.push_back(converted(field));
        });
    }

    const Layout &of(const char *class_name) const { return layouts_.at(class_name); }

private:
    // float32 and float64 scalars become float and every other scalar int; arrays keep their
    // dtype, first two shape dimensions and rank, not nullable; the timestamp becomes nullable
    // text.
    Field converted(const fields::Field &field) const {
        switch (field.kind) {
        case fields::Kind::scalar:
            return field.dtype == fields::Dtype::float32 || field.dtype == fields::Dtype::float64
                       ? floating(field.name)
                       : integer(field.name);
        case fields::Kind::text:
            return bytes(field.name);
        case fields::Kind::array:
            return array(field.name, fields::dtype_name(field.dtype), false,
                         {field.shape[0], field.shape[1]}, field.rank);
        case fields::Kind::record:
            return record(field.name, layouts_.at(field.record));
        case fields::Kind::timestamp:
            return text(field.name, true);
        }
        throw std::logic_error("a field kind the reply has no layout for");
    }

    std::map<std::string, Layout> layouts_; // a node's address never moves
};

// Built on its first call and shared after; records_layout below calls it while being initialized.
const RecordLayouts &record_layouts() {
    static const RecordLayouts layouts;
    return layouts;
}

const Layout records_layout{"records",
                            {record("idata", record_layouts().of("MainParameters")),
                             record("sizes", record_layouts().of("RawImageSizes")),
                             record("color", record_layouts().of("ColorData")),
                             record("other", record_layouts().of("OtherParameters"))}};

// unpack_code, unpacked and image are nullable because they are nil when unpack is not asked or
// fails. colours is 48 by 48 int8, 2304 bytes, under inline_array_limit, so it travels inline as
// bin.
const Layout raw_layout_itself{
    "raw",
    {record("records", records_layout),
     array("colours", "int8", false, {tile_period, tile_period}, 2), integer("unpack_code", true),
     record("unpacked", records_layout, true), array("image", "uint16", true)}};

// Writes a record's fields, in its table's order, into the writer of its layout.
struct RecordVisitor {
    RecordWriter &writer;

    // Floats widen to double; unsigned types go through unsigned_integer so a value above
    // INT64_MAX keeps its value; the rest go as signed 64-bit.
    template <class T> void scalar(const fields::Field &field, T value) {
        if constexpr (std::is_floating_point_v<T>) {
            writer.floating(field.name, double{value});
        } else if constexpr (std::is_unsigned_v<T>) {
            writer.unsigned_integer(field.name, value);
        } else {
            writer.integer(field.name, value);
        }
    }
    void text(const fields::Field &field, std::string_view bytes) {
        writer.bytes(field.name, bytes);
    }
    void array(const fields::Field &field, std::span<const std::byte> bytes) {
        writer.array(field.name, bytes.data(), bytes.size());
    }
    template <class Nested> void record(const fields::Field &field, const Nested &nested) {
        RecordWriter inner = writer.record(field.name);
        fields::visit(nested, RecordVisitor{inner});
        inner.finish();
    }
    // Nil where local_time_text gives no text for these seconds.
    void timestamp(const fields::Field &field, std::int64_t seconds) {
        const auto shown = fields::local_time_text(seconds);
        if (shown) {
            writer.text(field.name, *shown);
        } else {
            writer.nil(field.name);
        }
    }
};

template <class Record>
void write_record(RecordWriter &records, const char *name, const Record &record) {
    RecordWriter writer = records.record(name);
    fields::visit(record, RecordVisitor{writer});
    writer.finish();
}

void write_records(const libraw_data_t &data, RecordWriter &&records) {
    write_record(records, "idata", data.idata);
    write_record(records, "sizes", data.sizes);
    write_record(records, "color", data.color);
    write_record(records, "other", data.other);
    records.finish();
}

// The raw image as the module's buffer shows it: raw_height rows of raw_width 16-bit
// samples; none where LibRaw holds no single-channel image (a linear DNG).
void write_image(Processor &processor, RecordWriter &raw) {
    const libraw_rawdata_t &rawdata = processor.imgdata.rawdata;
    // Counted in size_t before multiplying: 4000 rows by 6000 columns is 24,000,000 samples,
    // 48,000,000 bytes.
    const std::size_t samples = std::size_t{rawdata.sizes.raw_height} * rawdata.sizes.raw_width;
    // Nil also when the sizes claim more samples than raw_capacity reports for the buffer, so the
    // copy stays within what it reports.
    if (rawdata.raw_image == nullptr || samples > processor.raw_capacity(rawdata.raw_image)) {
        raw.nil("image");
        return;
    }
    raw.array("image", rawdata.raw_image, samples * sizeof *rawdata.raw_image);
}

} // namespace

const Layout &raw_layout = raw_layout_itself;

void raw_op(Processor &processor, const Value &args, Packer &reply, Images &images) {
    RecordWriter raw(reply, images, raw_layout);
    write_records(processor.imgdata, raw.record("records"));
    {
        const ColourTable table = colour_table(processor);
        // Flattened row by row: table[r][c] lands at r times 48 plus c, so row 1 column 2 lands at
        // 50.
        std::array<std::int8_t, tile_period * tile_period> colours{};
        for (std::size_t row = 0; row < tile_period; ++row) {
            for (std::size_t col = 0; col < tile_period; ++col)
                colours[row * tile_period + col] = static_cast<std::int8_t>(table[row][col]);
        }
        raw.array("colours", colours.data(), colours.size());
    }
    // The three unpack fields are still written, as nil, because the map's entry count was fixed
    // when raw was constructed.
    if (!args.flag("unpack")) {
        raw.nil("unpack_code");
        raw.nil("unpacked");
        raw.nil("image");
        raw.finish();
        return;
    }
    // checked throws NoMemory for LibRaw's allocation failure codes; any other failure is sent as
    // the code, with nil for what follows, rather than thrown.
    const int code = checked(processor.unpack_guarded());
    raw.integer("unpack_code", code);
    if (code != LIBRAW_SUCCESS) {
        raw.nil("unpacked");
        raw.nil("image");
    } else {
        write_records(processor.imgdata, raw.record("unpacked"));
        // The image goes out only when both unpack and image are asked.
        if (args.flag("image")) {
            write_image(processor, raw);
        } else {
            raw.nil("image");
        }
    }
    raw.finish();
}

} // namespace zub::core
