/*
 * Serves the reader's socket on fd 0. Length-prefixed MessagePack messages are cut into frames,
 * each paired with the descriptors that arrived on its first byte, and every chunk gets one
 * replies message. Server sends READY and then loops forever; the process ends only through leave.
 * Arrays go into a memory file the caller grants: when Buffer runs short it sends a memory request
 * and blocks in Channel::grant, which pulls the next GRANT out of order while other messages wait
 * for next(). A progress page on fd 3, when it can be mapped, records the request being worked on.
 */
#include "native/reader/serve.hpp"

#include "native/core/answer.hpp"
#include "native/reader/wire.hpp"

#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace zub::reader {

namespace {

constexpr int channel_descriptor = 0;
// Arrays start at multiples of this in the image buffer, so any dtype reads aligned.
constexpr std::size_t array_alignment = 64;
// MADV_POPULATE_WRITE (Linux 5.14): fault a granted buffer in at once, not page by page.
constexpr int populate_write = 23;

// The caller went away or broke the wire format: nothing is left to answer.
[[noreturn]] void leave(int status, const char *why) {
    // Status 0 means the caller went away, 2 a broken format. _Exit runs no atexit handlers or
    // destructors and does not flush stdio, hence the fflush.
    if (why != nullptr) std::fprintf(stderr, "zub-reader: %s\n", why);
    std::fflush(stderr);
    std::_Exit(status);
}

constexpr const char *not_a_channel = "fd 0 is not the caller's socket (the toolkit starts "
                                      "this program; it is not run by hand)";

struct Frame {
    std::string body;
    std::vector<int> descriptors;
};

// The channel's messages as they come, each with the descriptors sent on its first byte.
class Channel {
public:
    // The next message; leaves when the caller has closed the channel.
    Frame next() {
        // One read may hold part of a message or several; receive leaves the process at end of
        // stream, so this returns only with a frame.
        while (frames_.empty())
            receive();
        Frame frame = std::move(frames_.front());
        frames_.pop_front();
        return frame;
    }

    // The next GRANT's descriptors (none: no more memory); messages before and after it
    // keep their place.
    std::vector<int> grant() {
        // Frames already queued are searched first, as a GRANT may have come with an earlier read;
        // only the GRANT is taken out, so chunks read past it keep their order.
        for (;;) {
            for (auto at = frames_.begin(); at != frames_.end(); ++at) {
                if (is_grant(at->body)) {
                    std::vector<int> descriptors = std::move(at->descriptors);
                    frames_.erase(at);
                    return descriptors;
                }
            }
            receive();
        }
    }

    static bool is_grant(const std::string &body) {
        // 0x91 is MessagePack's one-element array and 11 fits in one positive-fixint byte, so [11]
        // encodes as exactly these two bytes.
        return body.size() == 2 && body[0] == '\x91' && body[1] == static_cast<char>(wire::grant);
    }

    void send(std::string &message) {
        // The first header_size bytes are placeholders that get the payload's length
        // little-endian: a 300-byte payload gets 2C 01 00 00.
        const auto length = static_cast<std::uint32_t>(message.size() - wire::header_size);
        for (std::size_t i = 0; i < wire::header_size; ++i)
            message[i] = static_cast<char>(length >> (8 * i) & 0xff);
        const char *at = message.data();
        std::size_t left = message.size();
        while (left > 0) {
            // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a SIGPIPE; partial sends
            // are resumed from where they stopped.
            const ssize_t sent = ::send(channel_descriptor, at, left, MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) continue;
            if (sent < 0 && errno == ENOTSOCK) leave(2, not_a_channel);
            if (sent <= 0) leave(0, nullptr); // the caller is gone
            at += sent;
            left -= static_cast<std::size_t>(sent);
        }
    }

private:
    void receive() {
        char data[1 << 16];
        alignas(cmsghdr) char control[CMSG_SPACE(wire::max_descriptors * sizeof(int))];
        iovec vector{data, sizeof data};
        msghdr message{};
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ssize_t received;
        do {
            received = recvmsg(channel_descriptor, &message, MSG_CMSG_CLOEXEC);
        } while (received < 0 && errno == EINTR);
        if (received < 0 && errno == ENOTSOCK) leave(2, not_a_channel);
        if (received <= 0) leave(0, nullptr); // closed: the caller is done with this reader
        std::vector<int> descriptors;
        for (cmsghdr *header = CMSG_FIRSTHDR(&message); header != nullptr;
             header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
            // The count is the control message's length past its header over sizeof(int); memcpy
            // reads each one since CMSG_DATA need not be int-aligned.
            const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            const auto *fds = reinterpret_cast<const unsigned char *>(CMSG_DATA(header));
            for (std::size_t i = 0; i < count; ++i) {
                int fd;
                std::memcpy(&fd, fds + i * sizeof(int), sizeof fd);
                descriptors.push_back(fd);
            }
        }
        // The stream offset of the first new byte, taken before the append; attach runs before
        // split so the owning message is still in pending_.
        const std::uint64_t first = base_ + pending_.size();
        pending_.append(data, static_cast<std::size_t>(received));
        if (!descriptors.empty()) attach(first, std::move(descriptors));
        split();
    }

    // A length above max_request ends the process instead of waiting for that many bytes to
    // arrive.
    std::uint32_t length_at(std::size_t at) const {
        std::uint32_t length = 0;
        for (std::size_t i = 0; i < wire::header_size; ++i)
            length |= std::uint32_t{static_cast<unsigned char>(pending_[at + i])} << (8 * i);
        if (length > wire::max_request) leave(2, "a message longer than any request");
        return length;
    }

    // Descriptors that came with the bytes from stream offset `first` on belong to the
    // last message starting among them: the kernel ends a read with the first byte that
    // carries descriptors, and the caller sends a message's on its first byte.
    void attach(std::uint64_t first, std::vector<int> descriptors) {
        // Walks message starts from pending_'s front, which split keeps on a message start, and
        // keeps the index of the last start at or after `first`. Example: base_ 100, 10 bytes of a
        // 24-byte message pending, 30 new bytes so first is 110; the next start, at 124, gives
        // owner 1.
        std::size_t owner = 0;
        std::size_t at = 0;
        for (std::size_t index = 0; at < pending_.size(); ++index) {
            if (base_ + at >= first) owner = index;
            if (pending_.size() - at < wire::header_size) break;
            at += wire::header_size + length_at(at);
        }
        // Slots of earlier messages are filled with empty vectors, so slot i stays pending_'s i-th
        // message.
        if (owed_.size() <= owner) owed_.resize(owner + 1);
        auto &kept = owed_[owner];
        kept.insert(kept.end(), descriptors.begin(), descriptors.end());
    }

    // Popping owed_ with each frame keeps slot 0 on pending_'s new first message; base_ advances
    // by the bytes removed.
    void split() {
        while (pending_.size() >= wire::header_size) {
            const std::uint32_t length = length_at(0);
            const std::size_t size = wire::header_size + length;
            if (pending_.size() < size) break;
            Frame frame{pending_.substr(wire::header_size, length), {}};
            if (!owed_.empty()) {
                frame.descriptors = std::move(owed_.front());
                owed_.pop_front();
            }
            frames_.push_back(std::move(frame));
            pending_.erase(0, size);
            base_ += size;
        }
    }

    std::string pending_;               // bytes of messages not yet whole
    std::uint64_t base_ = 0;            // the stream offset of pending_'s first byte
    std::deque<std::vector<int>> owed_; // descriptors of the messages from pending_ on
    std::deque<Frame> frames_;
};

// The image buffer: the caller's memory file, kept mapped for chunk after chunk.
class Buffer : public core::Images {
public:
    explicit Buffer(Channel &channel) : channel_(channel) {}

    void start_chunk() { used_ = 0; }

    core::Placed place(std::size_t bytes) override {
        // Rounds used_ up to a multiple of 64: used_ 100 and 50 bytes give start 128 and used_
        // 178. The offset is into the memory file, the pointer into this mapping.
        const std::size_t start = (used_ + array_alignment - 1) / array_alignment * array_alignment;
        if (bytes > SIZE_MAX - start) throw core::NoMemory{};
        const std::size_t needed = start + bytes;
        if (needed > size_) grow(needed);
        used_ = needed;
        return {start, data_ + start};
    }

private:
    void grow(std::size_t needed) {
        // Asks for [1, needed], where needed covers this whole chunk's arrays, not only the new
        // one, since adopt copies the earlier ones over.
        std::string ask(wire::header_size, '\0');
        core::Packer packer;
        packer.array(2);
        packer.integer(wire::memory);
        packer.unsigned_integer(needed);
        ask += packer.bytes();
        channel_.send(ask);
        std::vector<int> descriptors = channel_.grant();
        if (descriptors.empty()) throw core::NoMemory{};
        for (std::size_t i = 1; i < descriptors.size(); ++i)
            close(descriptors[i]);
        adopt(descriptors[0], needed);
    }

    void adopt(int descriptor, std::size_t needed) {
        // The whole file is mapped, even past `needed`, so a bigger grant leaves room for later
        // arrays without another request.
        struct stat status;
        if (fstat(descriptor, &status) != 0 || status.st_size < 0 ||
            static_cast<std::size_t>(status.st_size) < needed) {
            close(descriptor);
            throw std::runtime_error("the caller granted a buffer smaller than asked");
        }
        const auto size = static_cast<std::size_t>(status.st_size);
        void *mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
        if (mapped == MAP_FAILED) {
            close(descriptor);
            throw core::NoMemory{};
        }
        madvise(mapped, size, populate_write);
        auto *data = static_cast<unsigned char *>(mapped);
        if (data_ != nullptr) {
            std::memcpy(data, data_, used_); // this chunk's arrays keep their offsets
            munmap(data_, size_);
            close(descriptor_);
        }
        data_ = data;
        size_ = size;
        descriptor_ = descriptor;
    }

    Channel &channel_;
    unsigned char *data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t used_ = 0;
    int descriptor_ = -1;
};

// fd 3 as the caller's page of what this reader is doing, when it is one.
class ProgressPage {
public:
    // If fd 3 cannot be mapped, page_ stays null and started and idle do nothing.
    ProgressPage() {
        void *mapped = mmap(nullptr, wire::progress_size, PROT_READ | PROT_WRITE, MAP_SHARED,
                            wire::progress_descriptor, 0);
        if (mapped != MAP_FAILED) page_ = static_cast<wire::Progress *>(mapped);
        if (page_ != nullptr) store(page_->index, wire::idle);
    }

    // index goes idle first and is set last, all with release stores, so a reader that acquires a
    // non-idle index also sees this request's chunk and start. Start is in nanoseconds: 5 s and 20
    // ns give 5000000020.
    void started(std::uint64_t chunk, std::uint64_t index) {
        if (page_ == nullptr) return;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        store(page_->index, wire::idle);
        store(page_->chunk, chunk);
        store(page_->started_ns,
              std::uint64_t(now.tv_sec) * 1000000000u + std::uint64_t(now.tv_nsec));
        store(page_->index, index);
    }

    void idle() {
        if (page_ != nullptr) store(page_->index, wire::idle);
    }

private:
    static void store(std::uint64_t &field, std::uint64_t value) {
        std::atomic_ref<std::uint64_t>(field).store(value, std::memory_order_release);
    }

    wire::Progress *page_ = nullptr;
};

class Server {
public:
    Server() : buffer_(channel_) {}

    int run() {
        std::string ready(wire::header_size, '\0');
        core::Packer packer;
        packer.array(1);
        packer.integer(wire::ready);
        ready += packer.bytes();
        channel_.send(ready);
        for (;;)
            handle(channel_.next());
    }

private:
    void handle(Frame frame) {
        // A GRANT that arrives outside grow: its descriptors are closed and nothing is replied.
        if (Channel::is_grant(frame.body)) { // a buffer ahead of need: kept for later
            for (const int fd : frame.descriptors)
                close(fd);
            return;
        }
        core::Value message;
        std::int64_t chunk = 0;
        try {
            message = core::decode(frame.body);
            const auto &items = message.items();
            // A three-item message not starting with 10, or a BadRequest from decoding, ends the
            // process with status 2.
            if (items.size() != 3 || items[0].as_int() != wire::chunk) {
                throw core::BadRequest("not a chunk");
            }
            chunk = items[1].as_int();
        } catch (const core::BadRequest &) {
            leave(2, "a message that is not the wire format's");
        }
        serve_chunk(chunk, message.items()[2], frame.descriptors);
    }

    // Writes into packer_'s own string: a placeholder header, then [2, chunk, answers]. Request i
    // uses fds[i], or -1 when fewer descriptors came; a requests item that is not an array counts
    // as none.
    void serve_chunk(std::int64_t chunk, const core::Value &requests, std::vector<int> &fds) {
        buffer_.start_chunk();
        std::string &out = packer_.bytes();
        out.assign(wire::header_size, '\0');
        packer_.array(3);
        packer_.integer(wire::replies);
        packer_.integer(chunk);
        const std::vector<core::Value> none;
        const auto &list = requests.type() == core::Value::Type::array ? requests.items() : none;
        packer_.array(list.size());
        for (std::size_t index = 0; index < list.size(); ++index) {
            progress_.started(static_cast<std::uint64_t>(chunk), index);
            const int fd = index < fds.size() ? fds[index] : -1;
            const core::Value &request = list[index];
            // A request that is not [string, args] gets a fault in its place, and the chunk goes
            // on.
            const bool shaped = request.type() == core::Value::Type::array &&
                                request.items().size() == 2 &&
                                request.items()[0].type() == core::Value::Type::str;
            if (shaped) {
                answerer_.answer(request.items()[0].as_str(), fd, request.items()[1], packer_,
                                 buffer_);
            } else {
                core::write_fault(packer_, "a request that is not [op, args]");
            }
            // Each descriptor is closed once its request is answered, and surplus ones after the
            // loop.
            if (fd >= 0) close(fd);
        }
        for (std::size_t index = list.size(); index < fds.size(); ++index)
            close(fds[index]);
        progress_.idle(); // before the reply: a caller that has it sees the reader idle
        channel_.send(out);
        // A reply buffer above 1 MiB is freed; a smaller one keeps its capacity for the next
        // chunk.
        if (out.capacity() > keep_capacity) std::string().swap(out);
    }

    // A reply buffer larger than this is given back after its chunk.
    static constexpr std::size_t keep_capacity = 1 << 20;

    // channel_ is declared first so it is constructed before buffer_, which keeps a reference to
    // it.
    Channel channel_;
    Buffer buffer_;
    ProgressPage progress_;
    core::Answerer answerer_;
    core::Packer packer_;
};

} // namespace

int serve() {
    Server server;
    return server.run();
}

} // namespace zub::reader
