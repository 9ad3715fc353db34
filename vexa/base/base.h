// base, the bottom layer: the limb word, the two kinds of failure, the
// working-file registry, the accounted allocator, the run's settings and
// the status hook.  Includes nothing of the project.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

typedef uint64_t mp_limb;

// ---------------------------------------------------------------------------
// Failures and invariants
// ---------------------------------------------------------------------------
// Two kinds of failure end the process, nothing else does.
//
// A user-facing failure (a bad word, a missing or unwritable file, a full
// disk, a corrupt file, no memory) is mp_fail and its forms: one line on
// stderr, the run's working files removed, exit status 1.  Safe to call from
// any thread; when several threads fail at once the first one reports and
// the others wait for the exit.
//
// A broken invariant (a state the code promises cannot happen) is VX_ASSERT,
// VX_DASSERT or VX_FATAL: "unit:line:func: " and the detail, followed by the
// source file in parentheses, the working files removed, then abort().

// Prints the formatted line (the newline is added) and exits with status 1.
[[noreturn]] void mp_fail(const char *fmt, ...)
    __attribute__((format(printf, 1, 2)));
// "cannot <op> '<path>': <detail>", e.g. op "write", detail the system's
// error text.  op is a verb phrase ("create", "reserve space for").
[[noreturn]] void mp_fail_file(const char *op, const char *path,
                               const char *detail);
// The same with strerror(err) as the detail.
[[noreturn]] void mp_fail_errno(const char *op, const char *path, int err);
// The same for an open descriptor: its path is looked up in /proc/self/fd.
// err 0 stands for a transfer that stopped at the end of the file.
[[noreturn]] void mp_fail_fd(const char *op, int fd, int err);
// "out of memory: cannot allocate <bytes> bytes (<tag name>)".
[[noreturn]] void mp_fail_oom(int64_t bytes, int tag);
// The same for memory that is not a block of the allocator (a thread's
// stack): "(<what>)".
[[noreturn]] void mp_fail_oom_for(int64_t bytes, const char *what);

// A line printed after the message of every failure while set (null: none;
// the text is copied): the driver names the checkpoint a failed run can be
// resumed from.
void mp_set_failure_note(const char *line);

// The broken-invariant path: prints "unit:line:func: " and the detail (which
// carries its own newline), removes the working files, aborts.
[[noreturn]] void mp_fatal_at(const char *unit, int line, const char *func,
                              const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
// The same with " (file)" (the file's last path component) before the
// detail's newline: behind VX_FATAL.
[[noreturn]] void mp_fatal_in(const char *unit, const char *file, int line,
                              const char *func, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
// "unit:line:func: Assertion `expr' failed. (file)": behind VX_ASSERT.
[[noreturn]] void mp_assert_fail(const char *unit, const char *file, int line,
                                 const char *func, const char *expr);

// Each translation unit defines VX_UNIT (the unit's name) before using these.
// VX_FATAL is for impossible states only; input and I/O use mp_fail.
#define VX_FATAL(...) \
  mp_fatal_in(VX_UNIT, __FILE__, __LINE__, __func__, __VA_ARGS__)
// Invariants hold in every build: a failure names the broken promise and
// the source file and line.
#define VX_ASSERT(expr)                                                        \
  ((expr) ? (void)0                                                            \
          : mp_assert_fail(VX_UNIT, __FILE__, __LINE__, __func__, #expr))
// For checks inside inner loops, compiled only into debug builds.
#ifdef NDEBUG
#define VX_DASSERT(expr) ((void)0)
#else
#define VX_DASSERT(expr) VX_ASSERT(expr)
#endif

// ---------------------------------------------------------------------------
// Working files of the run
// ---------------------------------------------------------------------------
// Every file the run creates for itself is registered here while it exists,
// so that a failure, an assertion or a termination signal removes it.
// mp_new_filename registers each name it makes (before the file exists), so
// creators of files in the disk directory need do nothing more; an owner
// that deletes such a file calls mp_workfile_drop after the unlink.  Only
// the process that registered a name removes it (a forked child does not).

// Registers path (copied).  Exits through mp_fail when the registry is full
// even after forgetting names whose files are gone.
void mp_workfile_add(const char *path);
// The file was deleted by its owner: forget it.  Unknown names are ignored.
void mp_workfile_drop(const char *path);
// Detaches path from the cleanup: the file survives every exit of the run.
// A checkpoint calls this, once the checkpoint is synced, for its state file
// and for every number-table and factor-set file it names; the result file
// is detached the same way once it has its final name.  Unknown names are
// ignored.  (Same effect as mp_workfile_drop; the name says why.)
void mp_workfile_keep(const char *path);
// open(2) for a file whose name is registered: a file that comes into
// being after an exit path has begun is removed at once (the exit path's
// scan may have missed it) and the caller waits for the end.
int mp_workfile_open(const char *path, int flags, int mode);
// Unlinks every registered file of this process; the process is ending.
// From here on the registry no longer changes: a thread that would add,
// drop or keep a name waits for the end instead, so no name the scan reads
// is freed and no file the checkpoint did not yet keep survives.
// Async-signal-safe: reads the registry and calls unlink.
void mp_workfile_remove_all();
// Handlers for SIGINT, SIGTERM, SIGHUP, SIGPIPE and SIGABRT that remove the
// working files and then let the signal take its default action (so the exit
// status still shows the signal); SIGXFSZ is ignored, so that a file past the
// size limit fails its write like a full disk.
void mp_workfile_install_signal_handlers();

// ---------------------------------------------------------------------------
// Memory accounting and library settings
// ---------------------------------------------------------------------------

enum mp_mem_tag {
  MP_TAG_MPX = 0,    // miscellaneous: names, requests, power tables, records
  MP_TAG_MPT,        // limbs of RAM tables and arithmetic scratch
  MP_TAG_FFT,        // FFT work arrays
  MP_TAG_FFTSTATE,   // FFT tables
  MP_TAG_FAC,        // factor sets
  MP_TAG_SIEVE,      // prime sieve
  MP_TAG_NTT,        // NTT work arrays
  MP_TAG_NTTDISK,    // buffers of the disk NTT
  MP_TAG_NTTSTATE,   // NTT tables
  MP_TAG_IO_BUF,     // streaming buffers of disk tables and factor-set files
  MP_TAG_COUNT
};
// Statistics rows: the ten tags, then these two.
enum { MP_ROW_TOTAL = MP_TAG_COUNT, MP_ROW_DISK = MP_TAG_COUNT + 1,
       MP_ROW_COUNT = MP_TAG_COUNT + 2 };

extern const char *const mp_tag_names[MP_TAG_COUNT];

struct mp_mem_row {
  std::atomic<int64_t> cur;
  std::atomic<int64_t> local_max;
  std::atomic<int64_t> global_max;
};
extern mp_mem_row mp_mem_stats[MP_ROW_COUNT];

// Adds delta bytes (may be negative) to a row and to the total row, raising
// the peaks; the disk row is not part of the total.
void mp_mem_account(int row, int64_t delta);

// The allocator does not enforce the budget; it only counts.  It is the
// program's one allocation path and never returns null: when the system
// has no memory left the run ends through mp_fail_oom (one line, status 1,
// working files removed, the newest checkpoint kept).  mp_free must name
// the tag used at allocation.
void *mp_malloc(int64_t size, int tag);
void *mp_mallocz(int64_t size, int tag);
void *mp_malloc_aligned(int64_t size, int tag);   // 4096-byte aligned
void *mp_realloc(void *p, int64_t size, int tag);
void mp_free(void *p, int tag);
char *mp_strdup(const char *s, int tag);
// Hands the heap's free blocks back to the system once the run's counted
// peak has reached MP_RELEASE_MIN_PEAK bytes.  The heap keeps freed
// transform arrays for reuse (no page faults per product); between stages
// of very different sizes that reserve would only raise the resident peak,
// but in a run that never needs more than a couple of kept tops the next
// stage's refaults cost more than the memory saved (10M digits, -T 2: the
// stages after the splitting 0.65 -> 0.55 s, medians of six interleaved
// runs on a loaded host; 100M digits still trims and peaks at 702 MiB).
void mp_release_free_memory();

// The heap serves blocks below MP_HEAP_MAX_BLOCK bytes and keeps up to
// MP_HEAP_KEEP freed bytes at its top: transform arrays of up to tens of
// megabytes come and go with every product and are reused without a page
// fault per page.  Larger blocks are mappings of the allocator's own; a
// few freed ones are kept and resized for later requests instead of being
// faulted in and zeroed again, as long as the counted use plus the kept
// bytes stay within the run's counted peak so far and within
// mp_cfg.mem_limit (the oldest go first when an allocation needs the
// room).  Set by mp_init.
constexpr int64_t MP_HEAP_MAX_BLOCK = int64_t(32) << 20;
constexpr int64_t MP_HEAP_KEEP = int64_t(64) << 20;
constexpr int64_t MP_RELEASE_MIN_PEAK = 2 * MP_HEAP_KEEP;
// Under a small budget each thread's arena keeping MP_HEAP_KEEP would pass
// the reserve for what the accounting does not see (10^8 digits under
// -m 256Mi -p on two threads: 95 to 166 MiB beside the counted peak, once
// 308 MiB resident in all): the kept top is a sixteenth of the methods'
// limit, from MP_HEAP_KEEP_MIN to MP_HEAP_KEEP.
constexpr int64_t MP_HEAP_KEEP_MIN = int64_t(4) << 20;
int64_t mp_heap_keep(int64_t mem_limit);
// Bytes of freed large blocks kept for reuse: resident, not counted as used.
int64_t mp_block_kept_bytes();
// Unmaps every kept block.
void mp_block_drop_kept();

// Batched accounting for a thread that makes many small allocations while
// others run (a binary-splitting task): its changes below MP_ACCOUNT_BATCH
// bytes per row gather in the thread and reach the shared rows in one step,
// so the counters' cache line does not bounce between cores on every leaf.
// Rows and peaks are then exact to within MP_ACCOUNT_BATCH per row for each
// batching thread; the outermost mp_account_batch_end settles the thread's
// remainder (the calls nest).
constexpr int64_t MP_ACCOUNT_BATCH = 256 << 10;
void mp_account_batch_begin();
void mp_account_batch_end();

// max(mp_cfg.mem_limit - total cur, 1 MiB): the one measure of free RAM that
// every method choice consults.
int64_t mp_get_free_memory();
void mp_reset_local_max();

// The statistics table, sizes divided by unit (1: bytes).
void mp_print_mem_stats(int64_t unit);

// ---------------------------------------------------------------------------
// The run's settings
// ---------------------------------------------------------------------------
// What the command line gives -- the RAM budget, the disk directory and its
// budget, raw I/O, the thread count -- and the limits derived from them, in
// one record: made once at start-up (mp_settings_for, then the disk fields,
// then mp_settings_derive), installed by mp_init and read-only while a
// computation runs.  Tests change single fields of mp_cfg around a case.

// Longest disk directory path (characters): file names add at most 64.
constexpr int MP_DISK_PATH_MAX = 1023;

struct mp_settings {
  // Given.
  int64_t ram_budget;   // bytes; negative: no limit
  char disk_path[MP_DISK_PATH_MAX + 1];   // "": no disk directory
  int64_t disk_size;    // bytes the disk directory may hold; 0: no disk use
  int raw_io;           // open table files with O_DIRECT
  int threads;          // pool workers, and the products' count at start-up
  // Derived.
  int64_t mem_limit;              // bytes: the budget less the library's slack
  int64_t io_buf_size;            // bytes of one streaming buffer
  int64_t io_chunk;               // the same in limbs
  int64_t fft_plan_cache_limit;   // bytes of cached transform plans
  int64_t disk_threshold;         // limbs: tables this long go to disk
  int64_t facset_file_limit;      // pairs: factor sets this long go to files
  int64_t facset_pack_limit;      // pairs: a packing buffer of a factor set
};

// The process's settings: until mp_init installs a run's record, no budget,
// no disk, one thread and small buffers.
extern mp_settings mp_cfg;
// A record for the budget (negative: no limit) with no disk and one thread,
// its limits derived.
mp_settings mp_settings_for(int64_t ram_budget);
// Computes every derived field from the given ones: the memory limit, the
// streaming buffers and the plan cache from the budget; with a disk, the
// disk threshold (a twelfth of the budget in bytes) and the factor-set
// limits (budget / 512 pairs, packed an I/O chunk at a time); without one,
// tables and factor sets never go to disk.
void mp_settings_derive(mp_settings *s);
// Makes s the process's settings and sets the heap policy for it.
void mp_settings_install(const mp_settings *s);

extern std::atomic<uint64_t> mp_disk_read;
extern std::atomic<uint64_t> mp_disk_written;

// Algorithm crossovers (limbs), tunable process-wide.  The defaults are the
// crossovers bench/tune finds on an AVX-512 machine: one Karatsuba level
// over the mulx basecase wins from about 25 limbs, the transform wins from
// about 155-175 limbs on equal operands and from about 80 on 4:1 operands
// (the threshold is on the shorter one), the wrapped residual from about
// 140-160, Newton division from about 300 quotient limbs, exact division by
// Newton from about 460-530.
constexpr int64_t MP_KARATSUBA_THRESHOLD_DEFAULT = 25;
constexpr int64_t MP_FFT_THRESHOLD_DEFAULT = 150;
constexpr int64_t MP_SHORT_PRODUCT_THRESHOLD_DEFAULT = 150;
constexpr int64_t MP_NEWTON_DIV_THRESHOLD_DEFAULT = 300;
constexpr int64_t MP_EXACT_DIV_THRESHOLD_DEFAULT = 460;
extern int64_t mp_karatsuba_threshold;
extern int64_t mp_fft_threshold;
extern int64_t mp_short_product_threshold;
extern int64_t mp_newton_div_threshold;
extern int64_t mp_exact_div_threshold;

// The multiplication thread count: the number of pool workers one product
// divides its steps among.  The product front end takes the count of the
// thread that asks for a product (fft_product_threads) and passes it down to
// the transform it runs, which reads it at each parallel step: the owner of
// a thread's count may raise it while a product runs.  Kernels never look
// the count up themselves.
typedef const std::atomic<int> *mp_threads;
// Process-wide count: the -T value, 1 while the threaded binary splitting
// runs its own tasks.
int fft_get_nb_threads();
void fft_set_nb_threads(int n);
// The calling thread's products follow *n instead of the process-wide count
// (null: follow it again): work running beside another user of the pool
// keeps its products to the threads that user leaves it.
void fft_set_thread_nb_threads(const std::atomic<int> *n);
// The count a product asked for by the calling thread uses: its own, else
// the process-wide one.
mp_threads fft_product_threads();
// The workers a parallel step of a product may use now (at least 1; a null
// count is one thread).
inline int mp_threads_now(mp_threads t) {
  int n = t ? t->load(std::memory_order_relaxed) : 1;
  return n < 1 ? 1 : n;
}

// Progress reporting: the driver installs a hook that formats the message.
typedef void (*mp_status_hook_fn)(const char *fmt, va_list ap);
void mp_set_status_hook(mp_status_hook_fn fn);
void mp_status(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
