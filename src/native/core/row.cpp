#include "native/core/row.hpp"

#include "native/core/fields.hpp"
#include "native/core/metadata.hpp"
#include "native/core/thumbnail.hpp"

namespace zub::core {

using namespace declare;

const Layout row_layout{
    "row", {record("metadata", metadata_layout), record("pictures", picture_layout, true)}};

// A catalogue row's values: the file's metadata (catalogue/reading.py makes the columns),
// and its pictures from the same open when asked.
void row_op(Processor &processor, const Value &args, Packer &reply, Images &images) {
    RecordWriter row(reply, images, row_layout);
    {
        RecordWriter metadata = row.record("metadata");
        write_metadata(processor, args.flag("unpack"), metadata);
        metadata.finish();
    }
    write_row_pictures(processor, args, row);
    row.finish();
}

} // namespace zub::core
