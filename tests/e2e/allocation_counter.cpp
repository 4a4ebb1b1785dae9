// SPDX-License-Identifier: MIT
// Loaded into a program under test with LD_PRELOAD: counts the heap allocations it makes
// once it has written to standard output for the first time (for the updater: from its
// banner on, which comes before it opens or reads anything), and at exit writes the count,
// with where the first few came from, to the file named by VELTRIK_ALLOCATION_REPORT.

#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* old, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

std::atomic<bool> output_started{false};
std::atomic<unsigned> allocations{0};
void* callers[8];

void count(void* caller)
{
    if (output_started.load(std::memory_order_relaxed)) {
        const unsigned n = allocations.fetch_add(1, std::memory_order_relaxed);
        if (n < sizeof callers / sizeof callers[0]) {
            callers[n] = caller;
        }
    }
}

__attribute__((destructor)) void report()
{
    output_started = false;  // the report's own allocations do not count
    const unsigned total = allocations.load();
    const char* path = std::getenv("VELTRIK_ALLOCATION_REPORT");
    std::FILE* out = path != nullptr ? std::fopen(path, "w") : nullptr;
    if (out == nullptr) {
        return;
    }
    std::fprintf(out, "%u\n", total);
    for (unsigned i = 0; i < total && i < sizeof callers / sizeof callers[0]; ++i) {
        Dl_info where{};
        dladdr(callers[i], &where);
        std::fprintf(out, "from %s (%s)\n", where.dli_sname != nullptr ? where.dli_sname : "?",
                     where.dli_fname != nullptr ? where.dli_fname : "?");
    }
    std::fclose(out);
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* bytes, std::size_t count_of_bytes)
{
    if (fd == STDOUT_FILENO) {
        output_started.store(true, std::memory_order_relaxed);
    }
    return syscall(SYS_write, fd, bytes, count_of_bytes);
}

void* malloc(std::size_t size)
{
    count(__builtin_return_address(0));
    return __libc_malloc(size);
}

void* calloc(std::size_t n, std::size_t size)
{
    count(__builtin_return_address(0));
    return __libc_calloc(n, size);
}

void* realloc(void* old, std::size_t size)
{
    count(__builtin_return_address(0));
    return __libc_realloc(old, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size)
{
    count(__builtin_return_address(0));
    return __libc_memalign(alignment, size);
}

void* memalign(std::size_t alignment, std::size_t size)
{
    count(__builtin_return_address(0));
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size)
{
    count(__builtin_return_address(0));
    *out = __libc_memalign(alignment, size);
    return *out != nullptr ? 0 : 12;  // ENOMEM
}

}  // extern "C"
