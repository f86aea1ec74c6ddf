#include "native/core/row.hpp"

#include "native/core/fields.hpp"
#include "native/core/metadata.hpp"

namespace zub::core {

using namespace declare;

const Layout row_layout{"row", {record("metadata", metadata_layout)}};

// A catalogue row's values: the file's metadata (catalogue/reading.py makes the columns).
void row_op(Processor &processor, const Value &args, Packer &reply, Images &images) {
    RecordWriter row(reply, images, row_layout);
    {
        RecordWriter metadata = row.record("metadata");
        write_metadata(processor, args.flag("unpack"), metadata);
        metadata.finish();
    }
    row.finish();
}

} // namespace zub::core
