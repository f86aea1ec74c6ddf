/*
 * Answers one request at a time with a single LibRaw processor. It finds the op, checks the
 * descriptor and args, opens the file on the descriptor and runs the op, writing a reply of
 * [status, value, warnings] into a Packer. Warnings gather LibRaw's data errors through a handler
 * installed for the item, plus the flagged process_warnings, capped at max_warnings. Any caught
 * failure truncates the packer to just after the reply's array header and writes a status with a
 * refusal map, a message or nil. After every item the processor is recycled and its params reset.
 */
#include "native/core/answer.hpp"

#include <libraw/libraw.h>

#include <exception>
#include <new>
#include <string>
#include <utility>

namespace zub::core {

namespace {

// Keeps the first max_warnings lines and counts the rest: 70 corrupted rows keep 64 lines and
// dropped 6, written as 65 entries ending "and 6 more warnings".
struct Warnings {
    std::vector<std::string> lines;
    std::size_t dropped = 0;

    void add(std::string line) {
        if (lines.size() < max_warnings) {
            lines.push_back(std::move(line));
        } else {
            ++dropped;
        }
    }
};

// LibRaw's data-error report, as its default handler words it but without the file's
// name (the stream's, a descriptor's: the caller names the file itself).
void data_error(void *data, const char * /*file*/, const int offset) {
    // data is the item's Warnings, passed to set_dataerror_handler in answer.
    auto &warnings = *static_cast<Warnings *>(data);
    warnings.add(offset < 0 ? std::string("Unexpected end of file")
                            : "data corrupted at " + std::to_string(offset));
}

// The bits of imgdata.process_warnings that say something went wrong (the others say
// which code path ran), as lines of the item's warnings.
const std::pair<unsigned, const char *> process_warnings[] = {
    {LIBRAW_WARN_BAD_CAMERA_WB, "the camera's white balance cannot be used"},
    {LIBRAW_WARN_NO_METADATA, "the file's metadata could not be read"},
    {LIBRAW_WARN_NO_JPEGLIB, "a JPEG-compressed part needs libjpeg, which LibRaw lacks"},
    {LIBRAW_WARN_NO_EMBEDDED_PROFILE, "the file has no embedded colour profile"},
    {LIBRAW_WARN_NO_INPUT_PROFILE, "the input colour profile cannot be read"},
    {LIBRAW_WARN_BAD_OUTPUT_PROFILE, "the output colour profile cannot be read"},
    {LIBRAW_WARN_NO_BADPIXELMAP, "the bad pixel map cannot be read"},
    {LIBRAW_WARN_BAD_DARKFRAME_FILE, "the dark frame cannot be read"},
    {LIBRAW_WARN_BAD_DARKFRAME_DIM, "the dark frame's size differs from the image's"},
    {LIBRAW_WARN_FALLBACK_TO_AHD, "the demosaic asked for is not built in: AHD was used"},
};

void add_process_warnings(Warnings &warnings, unsigned bits) {
    for (const auto &[bit, name] : process_warnings) {
        if ((bits & bit) != 0) warnings.add(std::string("LibRaw: ") + name);
    }
}

void write_warnings(Packer &out, const Warnings &warnings) {
    // The array length must be written before its lines, so the summary's slot is counted up
    // front.
    out.array(warnings.lines.size() + (warnings.dropped != 0 ? 1 : 0));
    for (const std::string &line : warnings.lines)
        out.str(line);
    if (warnings.dropped != 0) {
        out.str("and " + std::to_string(warnings.dropped) + " more warnings");
    }
}

void write_failure(Packer &out, Status status, const std::string *message, const Refused *refused) {
    out.integer(status);
    if (refused != nullptr) {
        out.map(2);
        out.str("call");
        out.str(refused->call);
        out.str("code");
        out.integer(refused->code);
    } else if (message != nullptr) {
        out.str(*message);
    } else {
        out.nil();
    }
}

// thread_local, so answerers on separate threads each see their own item's descriptor.
thread_local int answered_descriptor = -1;

} // namespace

int current_descriptor() { return answered_descriptor; }

void write_fault(Packer &out, const std::string &message) {
    out.array(3);
    write_failure(out, fault_status, &message, nullptr);
    out.array(0);
}

// Memory codes become NoMemory so they get the no-memory status whichever op called; every other
// code goes back to the caller.
int checked(int code) {
    if (code == LIBRAW_UNSUFFICIENT_MEMORY || code == LIBRAW_MEMPOOL_OVERFLOW) throw NoMemory{};
    return code;
}

Answerer::Answerer()
    : processor_(std::make_unique<Processor>()), default_params_(processor_->imgdata.params) {}

Answerer::~Answerer() = default;

void Answerer::answer(std::string_view name, int fd, const Value &args, Packer &out,
                      Images &images) {
    out.array(3);
    // start marks the status slot: fail truncates to it, dropping a partly written value and the
    // value status but keeping the array header.
    const std::size_t start = out.size();
    Warnings warnings;
    Processor &processor = *processor_;
    auto fail = [&](Status status, const std::string *message, const Refused *refused) {
        out.truncate(start);
        write_failure(out, status, message, refused);
    };
    try {
        const Op *op = find_op(name);
        if (op == nullptr) throw BadRequest("no op " + std::string(name));
        if (fd < 0) throw BadRequest("a request without its file's descriptor");
        if (args.type() != Value::Type::map) throw BadRequest("args that are not a map");
        // Installed before before_open and open, so data errors while opening are collected too.
        processor.set_dataerror_handler(data_error, &warnings);
        answered_descriptor = fd;
        // before_open goes ahead of opening because open reads some params, as develop's do.
        if (op->before_open != nullptr) op->before_open(processor, args);
        const int opened = checked(processor.open_descriptor_guarded(fd));
        if (opened != LIBRAW_SUCCESS) throw Refused{"open_file", opened};
        out.integer(value_status);
        op->run(processor, args, out, images);
    } catch (const Refused &refused) {
        fail(refused_status, nullptr, &refused);
    } catch (const NoMemory &) {
        fail(no_memory_status, nullptr, nullptr);
    } catch (const std::bad_alloc &) {
        // bad_alloc is a std::exception, so it must be caught above that clause to get the
        // no-memory status rather than a fault.
        fail(no_memory_status, nullptr, nullptr);
    } catch (const std::exception &error) {
        const std::string message = error.what();
        fail(fault_status, &message, nullptr);
    }
    answered_descriptor = -1;
    // Read before recycle(), which resets the processor for the next file.
    add_process_warnings(warnings, processor.imgdata.process_warnings);
    processor.recycle();
    processor.imgdata.params = default_params_;
    // The handler's data points at the local warnings, so it is removed before they go out of
    // scope.
    processor.set_dataerror_handler(nullptr, nullptr);
    write_warnings(out, warnings);
}

} // namespace zub::core
