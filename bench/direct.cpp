// The direct side of the benchmarks: the same LibRaw calls the module makes,
// with no Python in between.
//
//   direct serve FILE...   answer timing requests read from stdin, one per line:
//                            decode INDEX REPS   open_file+unpack of FILE[INDEX], REPS times
//                            scan REPS COUNT     open_file+identifying reads over the first COUNT FILEs, REPS times
//                            develop INDEX REPS QUALITY
//                                                open_file+unpack+dcraw_process+copy_mem_image of FILE[INDEX]
//                                                into a fresh buffer, REPS times: 16 bits, as-shot white
//                                                balance, demosaic user_qual QUALITY
//                          each answered with one line: CPU nanoseconds, then details
//   direct rss FILE        peak resident memory (KiB) before open and after unpack, then unpack's result
//   direct once [FILE]     make one processor and open_file+unpack FILE with it, once; run under callgrind,
//                          with and without FILE, for the instruction count of that call less start-up
//   direct version         LibRaw's version text
//
// Decoding keeps one processor for the file in hand and scanning one of its
// own, as the Python side does. Processors are made with flags 0, as the module
// makes its own.
#include <libraw/libraw.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// CPU time of this process, as the Python side measures its own: load from
// other processes on a shared machine then counts on neither side.
long long cpu_ns() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

// VmHWM, not ru_maxrss: the latter carries the parent's peak across exec.
long peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string key;
    long kib = 0;
    while (status >> key) {
        if (key == "VmHWM:") {
            status >> kib;
            break;
        }
        status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return kib;
}

// What a text property does: the bytes up to the first NUL, at most the field's size.
template <std::size_t N> std::size_t text_length(const char (&field)[N]) {
    return std::string(field, strnlen(field, N)).size();
}

// What the timestamp property does, so both sides format it the same way.
std::size_t timestamp_length(time_t timestamp) {
    const std::tm *local = std::localtime(&timestamp);
    char text[32];
    return local == nullptr ? 0 : std::strftime(text, sizeof text, "%Y:%m:%d %H:%M:%S", local);
}

// The records examples/identify.py prints after open_file; returns a checksum
// so that no read can be optimised away.
double read_identifying_records(const libraw_data_t &data) {
    const auto &idata = data.idata;
    const auto &sizes = data.sizes;
    const auto &color = data.color;
    const auto &other = data.other;
    double sum = 0;
    sum += text_length(idata.make) + text_length(idata.model) + text_length(idata.normalized_make) +
           text_length(idata.normalized_model) + text_length(idata.software) + text_length(idata.cdesc);
    sum += idata.filters;
    sum += sizes.raw_width + sizes.raw_height + sizes.width + sizes.height + sizes.left_margin +
           sizes.top_margin + sizes.iwidth + sizes.iheight + sizes.pixel_aspect + sizes.flip;
    float cam_mul[4]; // an array property hands out a copy
    std::copy(std::begin(color.cam_mul), std::end(color.cam_mul), cam_mul);
    sum += cam_mul[0] + cam_mul[3] + color.black + color.maximum;
    sum += other.iso_speed + other.shutter + other.aperture + other.focal_len;
    sum += timestamp_length(other.timestamp) + text_length(other.artist) + text_length(other.desc);
    return sum;
}

std::string decode(LibRaw &processor, const std::string &file, int reps) {
    int opened = 0;
    int unpacked = 0;
    const long long start = cpu_ns();
    for (int rep = 0; rep < reps; ++rep) {
        opened = processor.open_file(file.c_str());
        if (opened == LIBRAW_SUCCESS) unpacked = processor.unpack();
    }
    const long long ns = cpu_ns() - start;
    std::ostringstream answer;
    answer << ns << ' ' << opened << ' ' << unpacked;
    return answer.str();
}

std::string scan(LibRaw &processor, const std::vector<std::string> &files, std::size_t count, int reps) {
    double checksum = 0;
    const long long start = cpu_ns();
    for (int rep = 0; rep < reps; ++rep) {
        for (std::size_t index = 0; index < count; ++index) {
            if (processor.open_file(files[index].c_str()) == LIBRAW_SUCCESS) {
                checksum += read_identifying_records(processor.imgdata);
            }
        }
    }
    const long long ns = cpu_ns() - start;
    std::ostringstream answer;
    answer << ns << ' ' << checksum;
    return answer.str();
}

// What develop() does for a path: the params set before open_file, the image copied into
// memory allocated for it, as NumPy allocates the array.
std::string develop(const std::string &file, int reps, int quality) {
    int code = 0;
    std::size_t bytes = 0;
    const long long start = cpu_ns();
    for (int rep = 0; rep < reps; ++rep) {
        const auto processor = std::make_unique<LibRaw>(0);
        processor->imgdata.params.output_bps = 16;
        processor->imgdata.params.use_camera_wb = 1;
        processor->imgdata.params.user_qual = quality;
        code = processor->open_file(file.c_str());
        if (code == LIBRAW_SUCCESS) code = processor->unpack();
        if (code == LIBRAW_SUCCESS) code = processor->dcraw_process();
        if (code != LIBRAW_SUCCESS) break;
        int width = 0, height = 0, colors = 0, bps = 0;
        processor->get_mem_image_format(&width, &height, &colors, &bps);
        const int stride = width * colors * (bps / 8);
        bytes = std::size_t(stride) * height;
        const std::unique_ptr<unsigned char[]> image(new unsigned char[bytes]);
        code = processor->copy_mem_image(image.get(), stride, 0);
    }
    const long long ns = cpu_ns() - start;
    std::ostringstream answer;
    answer << ns << ' ' << code << ' ' << bytes;
    return answer.str();
}

int serve(const std::vector<std::string> &files) {
    std::unique_ptr<LibRaw> decoder;
    std::size_t decoded = files.size();
    const auto scanner = std::make_unique<LibRaw>(0);
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream request(line);
        std::string verb;
        request >> verb;
        if (verb == "decode") {
            std::size_t index = 0;
            int reps = 0;
            request >> index >> reps;
            if (index >= files.size()) {
                std::cout << "error: no file " << index << std::endl;
                continue;
            }
            if (index != decoded) {
                decoder.reset(); // freed before the next is made, as Python drops its last one
                decoder = std::make_unique<LibRaw>(0);
                decoded = index;
            }
            std::cout << decode(*decoder, files[index], reps) << std::endl;
        } else if (verb == "scan") {
            int reps = 0;
            std::size_t count = 0;
            request >> reps >> count;
            if (count > files.size()) {
                std::cout << "error: only " << files.size() << " files" << std::endl;
                continue;
            }
            std::cout << scan(*scanner, files, count, reps) << std::endl;
        } else if (verb == "develop") {
            std::size_t index = 0;
            int reps = 0, quality = 0;
            request >> index >> reps >> quality;
            if (index >= files.size()) {
                std::cout << "error: no file " << index << std::endl;
                continue;
            }
            std::cout << develop(files[index], reps, quality) << std::endl;
        } else {
            std::cout << "error: unknown request " << verb << std::endl;
        }
    }
    return 0;
}

int report_rss(const std::string &file) {
    const long before = peak_rss_kib();
    auto processor = std::make_unique<LibRaw>(0);
    const int opened = processor->open_file(file.c_str());
    const int unpacked = opened == LIBRAW_SUCCESS ? processor->unpack() : opened;
    std::cout << before << ' ' << peak_rss_kib() << ' ' << unpacked << std::endl;
    return 0;
}

int decode_once(const std::vector<std::string> &files) {
    const auto processor = std::make_unique<LibRaw>(0);
    for (const auto &file : files) {
        if (processor->open_file(file.c_str()) == LIBRAW_SUCCESS) processor->unpack();
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 1 && args[0] == "serve") return serve({args.begin() + 1, args.end()});
    if (args.size() == 2 && args[0] == "rss") return report_rss(args[1]);
    if (args.size() <= 2 && !args.empty() && args[0] == "once") return decode_once({args.begin() + 1, args.end()});
    if (args.size() == 1 && args[0] == "version") {
        std::cout << LibRaw::version() << std::endl;
        return 0;
    }
    std::cerr << "usage: direct serve FILE... | direct rss FILE | direct once [FILE] | direct version\n";
    return 2;
}
