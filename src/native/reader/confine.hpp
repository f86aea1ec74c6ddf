// A reader's start-up and confinement: what a reader taken over by its file can still do.
//
// main() calls, in this order, before it reads anything from its channel:
//
//     auto settings = zub::reader::settings(argc, argv);   // argv and the environment
//     zub::reader::start_up(settings);   // limits, reports; may still open files
//     ... anything that needs a file by name (none: LibRaw reads handed descriptors) ...
//     zub::reader::confine(settings);    // no-new-privileges, Landlock, the allow-list
//     ... send READY, serve ...
//
// Each throws zub::reader::StartFailed with a message; main writes it to stderr and exits
// with start_failed_status, so the caller tells a reader that could not confine itself
// from one that crashed.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zub::reader {

// The environment variables the caller sets (the Python side's sandbox module writes them).
inline constexpr const char *plan_variable = "ZUB_READER_CONFINE";
inline constexpr const char *reports_variable = "ZUB_READER_REPORTS";

// The exit status of a reader whose start-up or confinement failed.
inline constexpr int start_failed_status = 70;

// What libgomp prints (to fd 2) before exit(1) when it cannot start a thread: under
// RLIMIT_AS that is the reader running out of memory.
inline constexpr std::string_view thread_creation_failed = "libgomp: Thread creation failed";

struct StartFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Settings {
    // --memory-limit BYTES: what the reader may take beyond its size at start.
    std::optional<std::uint64_t> memory_limit;
    // --parent PID: the caller; the reader ends when it is gone.
    std::optional<pid_t> parent;
    // The plan's layers (ZUB_READER_CONFINE: comma-separated `bubblewrap`, `landlock`,
    // `seccomp`, or `off`; unset means `landlock,seccomp`).
    bool bubblewrap = false; // started under bubblewrap: the parent seen is its pid 1
    bool landlock = false;
    bool seccomp = false;
    bool off = false; // ZUB_READER_SANDBOX=off: no allow-list and no RLIMIT_AS either
    // ZUB_READER_REPORTS: the descriptor the sanitizers report to, or -1.
    int reports = -1;
    // The arguments left after the reader's own (the probe's payload and its words).
    std::vector<std::string> rest;
};

// The settings from the command line (argv[1:]) and the environment. An argument the
// reader does not take is kept in `rest` only when `keep_rest`, else StartFailed.
Settings settings(int argc, char **argv, bool keep_rest = false);

// Before any file: SIGKILL with the parent (and the end if it is gone already),
// RLIMIT_CORE 0, the time zone, the threads' stack size (OMP_STACKSIZE, or the default
// below), the memory limits (RLIMIT_DATA = private memory at start + limit; RLIMIT_AS =
// size at start + limit + a stack per CPU, with every thread on malloc's main arena; a
// sanitizer's runtime, whose shadow memory reserves terabytes, gets RLIMIT_DATA only),
// the sanitizers' reports to `reports`.
void start_up(const Settings &settings);

// The last step before the first request: no-new-privileges, Landlock with no access to
// any file by name (no rule), and the allow-list of system calls. A layer the plan holds
// that cannot be applied is a StartFailed: the reader must not run open while the caller
// thinks it shut. Call it from the only thread running.
void confine(const Settings &settings);

// Whether a sanitizer runtime runs in this process.
bool sanitized();

// The stack size of every thread started after start_up when OMP_STACKSIZE is unset.
inline constexpr std::size_t default_thread_stack = 4u << 20;

} // namespace zub::reader
