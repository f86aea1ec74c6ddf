// Preloaded fault injection: operator new throws std::bad_alloc once, at the n-th
// call made from LibRaw's own code after zub_fail_libraw_new(n) armed it. Every
// other allocation goes to the next operator new (libstdc++'s, or the sanitizer's).
#include <dlfcn.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>

namespace {

std::atomic<long> countdown{0};
std::atomic<bool> fired{false};

bool called_from_libraw(void *caller) {
    Dl_info info;
    return dladdr(caller, &info) != 0 && info.dli_fname != nullptr &&
           std::strstr(info.dli_fname, "libraw_r") != nullptr;
}

using Allocate = void *(*)(std::size_t);

void *next_new(const char *symbol, std::size_t size) {
    static Allocate scalar = reinterpret_cast<Allocate>(dlsym(RTLD_NEXT, "_Znwm"));
    static Allocate array = reinterpret_cast<Allocate>(dlsym(RTLD_NEXT, "_Znam"));
    return (symbol[3] == 'w' ? scalar : array)(size);
}

void *allocate(const char *symbol, std::size_t size, void *caller) {
    if (countdown.load() > 0 && called_from_libraw(caller) && --countdown == 0) {
        fired = true;
        throw std::bad_alloc();
    }
    return next_new(symbol, size);
}

} // namespace

extern "C" void zub_fail_libraw_new(long nth) {
    fired = false;
    countdown = nth;
}

extern "C" int zub_libraw_new_failed() { return fired.load() ? 1 : 0; }

void *operator new(std::size_t size) {
    return allocate("_Znwm", size, __builtin_return_address(0));
}

void *operator new[](std::size_t size) {
    return allocate("_Znam", size, __builtin_return_address(0));
}
