// Library settings derived from the RAM budget, the statistics table and the
// status hook.
#include <malloc.h>

#include <cstdlib>

#include "base/base_internal.h"

// Defaults in force until mp_settings_install copies a whole settings struct over them; the
// INT64_MAX thresholds keep tables and factor sets in memory.
mp_settings mp_cfg = {
    .ram_budget = -1,
    .disk_path = "",
    .disk_size = 0,
    .raw_io = 0,
    .threads = 1,
    .mem_limit = INT64_MAX,
    .io_buf_size = 65536,
    .io_chunk = 8192,
    .fft_plan_cache_limit = 1048576,
    .disk_threshold = INT64_MAX,
    .facset_file_limit = INT64_MAX,
    .facset_pack_limit = INT64_MAX,
};
std::atomic<uint64_t> mp_disk_read{0};
std::atomic<uint64_t> mp_disk_written{0};

int64_t mp_karatsuba_threshold = MP_KARATSUBA_THRESHOLD_DEFAULT;
int64_t mp_fft_threshold = MP_FFT_THRESHOLD_DEFAULT;
int64_t mp_short_product_threshold = MP_SHORT_PRODUCT_THRESHOLD_DEFAULT;
int64_t mp_newton_div_threshold = MP_NEWTON_DIV_THRESHOLD_DEFAULT;
int64_t mp_exact_div_threshold = MP_EXACT_DIV_THRESHOLD_DEFAULT;

static std::atomic<int> mul_nb_threads{1};
// When a thread has pointed this at its own counter, fft_product_threads and fft_get_nb_threads
// read that counter instead of the shared mul_nb_threads; fft_set_nb_threads changes only the
// shared one.
static thread_local const std::atomic<int> *thread_mul_threads = nullptr;
int fft_get_nb_threads() { return fft_product_threads()->load(); }
void fft_set_nb_threads(int n) { mul_nb_threads.store(n); }
void fft_set_thread_nb_threads(const std::atomic<int> *n) {
  thread_mul_threads = n;
}
mp_threads fft_product_threads() {
  const std::atomic<int> *t = thread_mul_threads;
  return t ? t : &mul_nb_threads;
}

// Budgets below this get the fixed small configuration.
constexpr int64_t SMALL_BUDGET = 1048576;
constexpr int64_t MAX_IO_BUF = 134217728;
constexpr int64_t MAX_FFT_CACHE = 16777216;
// Slack kept out of the budget for the library's own small allocations.
constexpr int64_t BUDGET_RESERVE = 65536;

// Starts from zeroed settings with no disk and one thread, so every disk limit that
// mp_settings_derive sets comes out as INT64_MAX.
mp_settings mp_settings_for(int64_t ram_budget) {
  mp_settings s = {};
  s.ram_budget = ram_budget;
  s.disk_path[0] = '\0';
  s.disk_size = 0;
  s.raw_io = 0;
  s.threads = 1;
  mp_settings_derive(&s);
  return s;
}

void mp_settings_derive(mp_settings *s) {
  const int64_t mem = s->ram_budget;
  // A negative budget takes the largest buffers and a mem_limit just under INT64_MAX; a budget
  // below 1 MiB gets a fixed small set.
  if (mem < 0) {
    s->io_buf_size = MAX_IO_BUF;
    s->fft_plan_cache_limit = MAX_FFT_CACHE;
    s->mem_limit = INT64_MAX - BUDGET_RESERVE;
  } else if (mem < SMALL_BUDGET) {
    s->io_buf_size = 65536;
    s->fft_plan_cache_limit = 16384;
    s->mem_limit = 983040;
  } else {
    // Worked case: mem = 104857600 gives buf 6553600 (already a multiple of 4096), io_chunk
    // 819200, plan cache 1638400 and mem_limit 104792064; with a disk, disk_threshold is 1091584
    // and facset_file_limit 204800.
    int64_t buf = (mem / 16 + 4095) / 4096 * 4096;
    s->io_buf_size = buf < MAX_IO_BUF ? buf : MAX_IO_BUF;
    s->fft_plan_cache_limit = mem / 64 < MAX_FFT_CACHE ? mem / 64 : MAX_FFT_CACHE;
    s->mem_limit = mem - BUDGET_RESERVE;
  }
  s->io_chunk = s->io_buf_size / 8;
  const bool disk = s->disk_size > 0 && s->disk_path[0] != '\0';
  // A table goes to disk from a twelfth of the budget (in bytes); a factor
  // set from budget / 512 pairs.
  s->disk_threshold = disk ? s->mem_limit / 96 : INT64_MAX;
  s->facset_file_limit = disk ? mem >> 9 : INT64_MAX;
  s->facset_pack_limit = disk ? s->io_chunk : INT64_MAX;
}

// A sixteenth of mem_limit, raised to MP_HEAP_KEEP_MIN or lowered to MP_HEAP_KEEP when it falls
// outside them.
int64_t mp_heap_keep(int64_t mem_limit) {
  int64_t keep = mem_limit / 16;
  return keep < MP_HEAP_KEEP_MIN ? MP_HEAP_KEEP_MIN : keep > MP_HEAP_KEEP ? MP_HEAP_KEEP : keep;
}

void mp_settings_install(const mp_settings *s) {
  const int64_t keep = mp_heap_keep(s->mem_limit);
  // Under glibc, requests of at least MP_HEAP_MAX_BLOCK bytes are served by separate mappings, and
  // free memory at the heap top goes back to the system only once it exceeds keep.
  mallopt(M_MMAP_THRESHOLD, (int)MP_HEAP_MAX_BLOCK);
  mallopt(M_TRIM_THRESHOLD, (int)keep);
  // Heap areas come in steps as large as the kept top: a thread's arena is
  // whole from its start, and most of each step can lie on huge pages.
  mallopt(M_TOP_PAD, (int)keep);
  void *p = mp_malloc(0, MP_TAG_MPX);
  mp_free(p, MP_TAG_MPX);
  mp_cfg = *s;
}

void mp_print_mem_stats(int64_t unit) {
  double u = (double)unit;
  const double MB = 1048576.0;
  printf("%-10s %11s %11s %11s (unit=%0.2f MB)\n", "tag", "cur", "local max",
         "global max", u / MB);
  // Rows below MP_TAG_COUNT are per tag; the rest are the total row and the disk row. With unit 1
  // the counts print as whole numbers, otherwise divided by unit, with the global maximum also
  // shown in MB.
  for (int row = 0; row < MP_ROW_COUNT; row++) {
    const char *name = row < MP_TAG_COUNT ? mp_tag_names[row]
                       : row == MP_ROW_TOTAL ? "total"
                                             : "disk";
    const mp_mem_row &r = mp_mem_stats[row];
    int64_t cur = r.cur.load(), lmax = r.local_max.load(),
            gmax = r.global_max.load();
    printf("%-10s ", name);
    if (unit == 1)
      printf("%11ld %11ld %11ld\n", (long)cur, (long)lmax, (long)gmax);
    else
      printf("%11.2f %11.2f %11.2f (%0.2f MB)\n", cur / u, lmax / u, gmax / u,
             gmax / MB);
  }
  printf("disk I/O: read=%0.2f write=%0.2f\n", (double)mp_disk_read.load() / u,
         (double)mp_disk_written.load() / u);
}

static mp_status_hook_fn status_hook = nullptr;

void mp_set_status_hook(mp_status_hook_fn fn) { status_hook = fn; }

void mp_status(const char *fmt, ...) {
  // Without a hook, status messages are dropped; the hook gets the va_list only for the duration
  // of the call.
  if (!status_hook) return;
  va_list ap;
  va_start(ap, fmt);
  status_hook(fmt, ap);
  va_end(ap);
}
