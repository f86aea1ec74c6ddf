// A reader's start-up and confinement (see confine.hpp for the order main calls them in).
#include "confine.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <linux/sched.h>

namespace zub::reader {
namespace {

[[noreturn]] void fail(const std::string &what) { throw StartFailed(what); }

[[noreturn]] void fail_errno(const std::string &what) { fail(what + ": " + std::strerror(errno)); }

template <typename Number> Number number(std::string_view text, const char *what) {
    Number value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        fail(std::string(what) + " takes a number, not '" + std::string(text) + "'");
    return value;
}

void read_plan(Settings &settings) {
    const char *plan = std::getenv(plan_variable);
    // No plan (the program run by hand): every layer it applies itself.
    std::string_view words = plan == nullptr ? "landlock,seccomp" : plan;
    while (!words.empty()) {
        auto comma = words.find(',');
        std::string_view word = words.substr(0, comma);
        words = comma == std::string_view::npos ? "" : words.substr(comma + 1);
        if (word == "bubblewrap")
            settings.bubblewrap = true;
        else if (word == "landlock")
            settings.landlock = true;
        else if (word == "seccomp")
            settings.seccomp = true;
        else if (word == "off")
            settings.off = true;
        else if (!word.empty())
            fail(std::string(plan_variable) + ": unknown layer '" + std::string(word) + "'");
    }
    if (settings.off && (settings.landlock || settings.seccomp))
        fail(std::string(plan_variable) + ": 'off' with a layer");
}

// A size in /proc/self/status (VmSize, VmData), in bytes.
std::uint64_t status_bytes(std::string_view field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 &&
            line[field.size()] == ':') {
            std::string_view kib(line);
            kib.remove_prefix(field.size() + 1);
            while (!kib.empty() && (kib.front() == ' ' || kib.front() == '\t'))
                kib.remove_prefix(1);
            kib = kib.substr(0, kib.find(' '));
            return number<std::uint64_t>(kib, "/proc/self/status") * 1024;
        }
    fail("no " + std::string(field) + " in /proc/self/status");
}

void limit(int resource, std::uint64_t soft, const char *name) {
    rlimit current{};
    if (getrlimit(resource, &current) != 0) fail_errno(std::string("getrlimit ") + name);
    if (current.rlim_max != RLIM_INFINITY && soft > current.rlim_max) soft = current.rlim_max;
    rlimit wanted{soft, soft};
    if (setrlimit(resource, &wanted) != 0) fail_errno(std::string("setrlimit ") + name);
}

// The stack every later thread gets (LibRaw's OpenMP threads: libgomp reads
// OMP_STACKSIZE when it loads; without it, its threads take the process's default).
std::size_t thread_stack() {
    std::size_t stack = default_thread_stack;
    if (const char *set = std::getenv("OMP_STACKSIZE"); set != nullptr && *set != '\0') {
        std::string_view text(set);
        std::size_t unit = 1024; // OpenMP's default unit is KiB
        switch (text.back()) {
        case 'B':
        case 'b':
            unit = 1, text.remove_suffix(1);
            break;
        case 'K':
        case 'k':
            unit = 1 << 10, text.remove_suffix(1);
            break;
        case 'M':
        case 'm':
            unit = 1 << 20, text.remove_suffix(1);
            break;
        case 'G':
        case 'g':
            unit = 1 << 30, text.remove_suffix(1);
            break;
        default:
            break;
        }
        stack = number<std::size_t>(text, "OMP_STACKSIZE") * unit;
    }
    return stack;
}

void limit_memory(const Settings &settings, std::size_t stack) {
    if (!settings.memory_limit) return;
    std::uint64_t extra = *settings.memory_limit;
    limit(RLIMIT_DATA, status_bytes("VmData") + extra, "RLIMIT_DATA");
    if (settings.off || sanitized()) return;
    // glibc's malloc would give each thread that contends for the main arena one of its
    // own, reserving 64 MiB of address space each: LibRaw's threads allocate once each, so
    // they share the main arena, and RLIMIT_AS needs room for their stacks only.
    if (mallopt(M_ARENA_MAX, 1) != 1) fail("malloc refused M_ARENA_MAX");
    cpu_set_t cpus;
    std::uint64_t threads = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    limit(RLIMIT_AS, status_bytes("VmSize") + extra + threads * stack, "RLIMIT_AS");
}

using SetReportFd = void (*)(void *);

int each_sanitizer(dl_phdr_info *info, size_t, void *found) {
    std::string_view path(info->dlpi_name);
    std::string_view name = path.substr(path.rfind('/') + 1);
    for (std::string_view prefix : {"libasan", "libubsan", "libtsan", "libclang_rt."})
        if (name.substr(0, prefix.size()) == prefix) {
            static_cast<std::vector<std::string> *>(found)->emplace_back(path);
            break;
        }
    return 0;
}

std::vector<std::string> sanitizer_runtimes() {
    std::vector<std::string> found;
    dl_iterate_phdr(each_sanitizer, &found);
    return found;
}

// Each runtime (ASan's and UBSan's are separate libraries) keeps its own report fd.
void report_to(int fd) {
    for (const auto &path : sanitizer_runtimes()) {
        void *runtime = dlopen(path.c_str(), RTLD_NOLOAD | RTLD_LAZY);
        if (runtime == nullptr) continue;
        if (auto set = reinterpret_cast<SetReportFd>(dlsym(runtime, "__sanitizer_set_report_fd")))
            set(reinterpret_cast<void *>(static_cast<std::intptr_t>(fd)));
        dlclose(runtime);
    }
    if (auto set = reinterpret_cast<SetReportFd>(dlsym(RTLD_DEFAULT, "__sanitizer_set_report_fd")))
        set(reinterpret_cast<void *>(static_cast<std::intptr_t>(fd)));
}

// Landlock's interface (linux/landlock.h, whose installed copy may be older than the
// kernel): system call numbers are the same on every architecture.
constexpr long landlock_create_ruleset = 444, landlock_restrict_self = 446;
struct RulesetAttr {
    std::uint64_t handled_access_fs, handled_access_net, scoped;
};
// Every file right of each ABI: with no rule, no file is opened, run, written or made.
constexpr std::uint64_t fs_rights_by_abi[] = {
    0, (1u << 13) - 1, (1u << 14) - 1, (1u << 15) - 1, (1u << 15) - 1, (1u << 16) - 1,
};
constexpr std::uint64_t net_bind_tcp = 1, net_connect_tcp = 2;
constexpr std::uint64_t scope_abstract_unix_socket = 1, scope_signal = 2;

void restrict_landlock() {
    long abi = syscall(landlock_create_ruleset, nullptr, 0, 1u /* VERSION */);
    if (abi <= 0) fail_errno("Landlock");
    constexpr long known = std::size(fs_rights_by_abi) - 1;
    RulesetAttr attr{fs_rights_by_abi[abi < known ? abi : known], 0, 0};
    std::size_t size = 8; // the structure grew with the ABI: the kernel takes what it knows
    if (abi >= 4) attr.handled_access_net = net_bind_tcp | net_connect_tcp, size = 16;
    if (abi >= 6) attr.scoped = scope_abstract_unix_socket | scope_signal, size = 24;
    long ruleset = syscall(landlock_create_ruleset, &attr, size, 0u);
    if (ruleset < 0) fail_errno("Landlock's ruleset");
    long restricted = syscall(landlock_restrict_self, ruleset, 0u);
    int error = errno;
    close(static_cast<int>(ruleset));
    if (restricted != 0) errno = error, fail_errno("Landlock's restriction");
}

// The allow-list. How it was made: strace -f of LibRaw's own sample programs
// (raw-identify -v, dcraw_emu -T -4, dcraw_half, half_mt, mem_image, unprocessed_raw,
// simple_dcraw -e) on every real sample, taking the calls after each opened its file;
// then of the probe with tests/hostile/probe/libraw_work.c (open, unpack, develop on four
// OpenMP threads, picture, preview) and of zub-reader serving every op (metadata, row with
// its pictures, raw with its image, develop, thumbnail) on every sample, each confined, in
// the normal build and under ASan and UBSan, taking the calls after the filter was loaded
// and every one it refused. Calls made only before confinement (execve, the libraries'
// openat, libgomp's sched_getaffinity at load, malloc's getrandom) are not on it, nor those
// that open files by name (LibRaw reads the handed descriptors with pread).
constexpr int allowed[] = {
    // The channel (recvmsg, send), handed descriptors (pread64, fstat), stderr (write).
    SCMP_SYS(read),
    SCMP_SYS(pread64),
    SCMP_SYS(write),
    SCMP_SYS(lseek),
    SCMP_SYS(close),
    SCMP_SYS(fstat),
    SCMP_SYS(recvmsg),
    SCMP_SYS(sendmsg),
    SCMP_SYS(sendto),
    // Memory (mmap is below, with its flags); mremap: realloc of a large block.
    SCMP_SYS(brk),
    SCMP_SYS(munmap),
    SCMP_SYS(mremap),
    SCMP_SYS(mprotect),
    SCMP_SYS(madvise),
    // Threads (clone is below) and their waits; gettid, sigaltstack, sched_yield and
    // sched_getaffinity: the sanitizers' runtimes in each thread.
    SCMP_SYS(futex),
    SCMP_SYS(set_robust_list),
    SCMP_SYS(rseq),
    SCMP_SYS(sched_yield),
    SCMP_SYS(sched_getaffinity),
    SCMP_SYS(gettid),
    SCMP_SYS(getpid),
    SCMP_SYS(exit),
    SCMP_SYS(exit_group),
    SCMP_SYS(restart_syscall),
    // Signals (those sent are below, to itself only).
    SCMP_SYS(rt_sigaction),
    SCMP_SYS(rt_sigprocmask),
    SCMP_SYS(rt_sigreturn),
    SCMP_SYS(sigaltstack),
    // The progress page's clock (the vDSO's, unless the kernel has none).
    SCMP_SYS(clock_gettime),
};

// Flags a thread is started with (glibc's pthread_create: CLONE_VM | CLONE_FS |
// CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM | ...): a clone without
// them would be a new process, and one with a namespace flag is refused by the kernel
// for threads anyway.
constexpr std::uint64_t thread_flags =
    CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM;
constexpr std::uint64_t never_with_threads = CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS |
                                             CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID |
                                             CLONE_NEWNET | CLONE_VFORK | CLONE_PARENT;

void add(scmp_filter_ctx filter, std::uint32_t action, int call,
         std::initializer_list<scmp_arg_cmp> args = {}) {
    int added = seccomp_rule_add_array(filter, action, call, static_cast<unsigned>(args.size()),
                                       args.size() ? args.begin() : nullptr);
    if (added != 0) {
        errno = -added;
        char *name = seccomp_syscall_resolve_num_arch(SCMP_ARCH_NATIVE, call);
        std::string shown = name ? name : std::to_string(call);
        std::free(name);
        fail_errno("the allow-list's rule for " + shown);
    }
}

void load_allow_list() {
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(EPERM));
    if (filter == nullptr) fail("the allow-list: seccomp_init failed");
    struct Release {
        scmp_filter_ctx filter;
        ~Release() { seccomp_release(filter); }
    } release{filter};
    // Every thread running already (a sanitizer's) gets it too.
    if (seccomp_attr_set(filter, SCMP_FLTATR_CTL_TSYNC, 1) != 0)
        fail("the allow-list: no thread synchronisation");
    // A binary tree of call numbers, not a list: every call an item makes (its preads
    // above all) passes the filter.
    if (seccomp_attr_set(filter, SCMP_FLTATR_CTL_OPTIMIZE, 2) != 0)
        fail("the allow-list: no binary tree");
    for (int call : allowed)
        add(filter, SCMP_ACT_ALLOW, call);
    // fstat is newfstatat(fd, "", AT_EMPTY_PATH) in glibc 2.33 on.
    add(filter, SCMP_ACT_ALLOW, SCMP_SYS(newfstatat),
        {SCMP_A3(SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH, AT_EMPTY_PATH)});
    // Mappings of descriptors (the image buffer, the progress page, a handed file read
    // only), and anonymous memory only private: shared anonymous memory is not the
    // process's data and would escape RLIMIT_DATA.
    add(filter, SCMP_ACT_ALLOW, SCMP_SYS(mmap), {SCMP_A3(SCMP_CMP_MASKED_EQ, MAP_ANONYMOUS, 0)});
    add(filter, SCMP_ACT_ALLOW, SCMP_SYS(mmap),
        {SCMP_A3(SCMP_CMP_MASKED_EQ, MAP_ANONYMOUS | MAP_SHARED_VALIDATE,
                 MAP_ANONYMOUS | MAP_PRIVATE)});
    // Threads only: the flags of a thread all set, none of a process or a namespace.
    add(filter, SCMP_ACT_ALLOW, SCMP_SYS(clone),
        {SCMP_A0(SCMP_CMP_MASKED_EQ, thread_flags | never_with_threads, thread_flags)});
    // clone3's flags sit in a structure a filter cannot read: glibc falls back to clone.
    add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3));
    // getrlimit is prlimit64(0, resource, NULL, old): its own limits, read only.
    add(filter, SCMP_ACT_ALLOW, SCMP_SYS(prlimit64),
        {SCMP_A0(SCMP_CMP_EQ, 0), SCMP_A2(SCMP_CMP_EQ, 0)});
    // Signals only to itself (abort, a sanitizer's report, a thread's wake-up).
    const auto self = static_cast<scmp_datum_t>(getpid());
    add(filter, SCMP_ACT_ALLOW, SCMP_SYS(kill), {SCMP_A0(SCMP_CMP_EQ, self)});
    add(filter, SCMP_ACT_ALLOW, SCMP_SYS(tgkill), {SCMP_A0(SCMP_CMP_EQ, self)});
    // Descriptor flags, nothing else (no seals, leases or owners).
    for (scmp_datum_t command : {F_GETFD, F_SETFD, F_GETFL, F_DUPFD_CLOEXEC})
        add(filter, SCMP_ACT_ALLOW, SCMP_SYS(fcntl), {SCMP_A1(SCMP_CMP_EQ, command)});
    // A sanitizer's runtime tells readable memory from unreadable through a pipe of its
    // own (UBSan's check of an object's vptr, ASan's reports): sanitizer builds only.
    if (sanitized()) add(filter, SCMP_ACT_ALLOW, SCMP_SYS(pipe2));
    if (seccomp_load(filter) != 0) fail_errno("the allow-list could not be loaded");
}

} // namespace

Settings settings(int argc, char **argv, bool keep_rest) {
    Settings settings;
    for (int at = 1; at < argc; ++at) {
        std::string_view word(argv[at]);
        if ((word == "--memory-limit" || word == "--parent") && at + 1 < argc) {
            std::string_view value(argv[++at]);
            if (word == "--parent")
                settings.parent = number<pid_t>(value, "--parent");
            else
                settings.memory_limit = number<std::uint64_t>(value, "--memory-limit");
        } else if (keep_rest) {
            settings.rest.emplace_back(word);
        } else {
            fail("unknown argument '" + std::string(word) + "'");
        }
    }
    read_plan(settings);
    if (const char *reports = std::getenv(reports_variable); reports != nullptr && *reports)
        settings.reports = number<int>(reports, reports_variable);
    return settings;
}

bool sanitized() {
    return !sanitizer_runtimes().empty() ||
           dlsym(RTLD_DEFAULT, "__sanitizer_set_report_fd") != nullptr;
}

void start_up(const Settings &settings) {
    // A reader stuck in LibRaw must not outlive the program that started it.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_errno("PR_SET_PDEATHSIG");
    // Under bubblewrap the parent is the namespace's pid 1, whose end takes every process
    // there with it (bwrap dies with the caller); else the caller. Gone before the line
    // above: end now.
    if (settings.parent && getppid() != (settings.bubblewrap ? 1 : *settings.parent))
        fail("the caller is gone");
    limit(RLIMIT_CORE, 0, "RLIMIT_CORE");
    // The time zone, read now: LibRaw's mktime cannot open its file later, and glibc
    // reads it again on every call while TZ is unset (that name is what unset means).
    setenv("TZ", ":/etc/localtime", 0);
    tzset();
    std::size_t stack = thread_stack();
    pthread_attr_t defaults;
    if (pthread_attr_init(&defaults) != 0 || pthread_attr_setstacksize(&defaults, stack) != 0 ||
        pthread_setattr_default_np(&defaults) != 0)
        fail("the threads' stack size " + std::to_string(stack) + " is refused");
    pthread_attr_destroy(&defaults);
    limit_memory(settings, stack);
    if (settings.reports >= 0) {
        if (fcntl(settings.reports, F_GETFD) < 0)
            fail_errno(std::string(reports_variable) + " " + std::to_string(settings.reports));
        report_to(settings.reports);
    }
}

void confine(const Settings &settings) {
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail_errno("no-new-privileges");
    if (settings.landlock) restrict_landlock();
    if (settings.seccomp && !settings.off) load_allow_list();
}

} // namespace zub::reader
