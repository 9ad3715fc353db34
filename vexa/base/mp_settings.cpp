// Library settings derived from the RAM budget, the statistics table and the
// status hook.
#include <malloc.h>

#include <cstdlib>

#include "base/base_internal.h"

int64_t mp_mem_limit = INT64_MAX;
int64_t mp_io_buf_size = 65536;
int64_t mp_io_chunk = 8192;
int64_t mp_disk_size = 0;
int64_t mp_disk_threshold = INT64_MAX;
int64_t mp_stats_unit = 1;
int mp_raw_io = 0;
std::atomic<uint64_t> mp_disk_read{0};
std::atomic<uint64_t> mp_disk_written{0};

int64_t mp_karatsuba_threshold = MP_KARATSUBA_THRESHOLD_DEFAULT;
int64_t mp_fft_threshold = MP_FFT_THRESHOLD_DEFAULT;
int64_t mp_short_product_threshold = MP_SHORT_PRODUCT_THRESHOLD_DEFAULT;
int64_t mp_newton_div_threshold = MP_NEWTON_DIV_THRESHOLD_DEFAULT;
int64_t mp_exact_div_threshold = MP_EXACT_DIV_THRESHOLD_DEFAULT;

static std::atomic<int> mul_nb_threads{1};
static thread_local const std::atomic<int> *thread_mul_threads = nullptr;
int fft_get_nb_threads() {
  const std::atomic<int> *t = thread_mul_threads;
  return t ? t->load() : mul_nb_threads.load();
}
void fft_set_nb_threads(int n) { mul_nb_threads.store(n); }
void fft_set_thread_nb_threads(const std::atomic<int> *n) {
  thread_mul_threads = n;
}

// Budgets below this get the fixed small configuration.
constexpr int64_t SMALL_BUDGET = 1048576;
constexpr int64_t MAX_IO_BUF = 134217728;
constexpr int64_t MAX_FFT_CACHE = 16777216;
// Slack kept out of the budget for the library's own small allocations.
constexpr int64_t BUDGET_RESERVE = 65536;

int64_t mp_settings_init(int64_t mem) {
  mallopt(M_MMAP_THRESHOLD, (int)MP_HEAP_MAX_BLOCK);
  mallopt(M_TRIM_THRESHOLD, (int)MP_HEAP_KEEP);
  // Heap areas come in steps as large as the kept top: a thread's arena is
  // whole from its start, and most of each step can lie on huge pages.
  mallopt(M_TOP_PAD, (int)MP_HEAP_KEEP);
  void *p = mp_malloc(0, MP_TAG_MPX);
  if (!p) mp_fail_oom(0, MP_TAG_MPX);
  mp_free(p, MP_TAG_MPX);

  int64_t plan_cache;
  if (mem < 0) {
    mp_io_buf_size = MAX_IO_BUF;
    plan_cache = MAX_FFT_CACHE;
    mp_mem_limit = INT64_MAX - BUDGET_RESERVE;
  } else if (mem < SMALL_BUDGET) {
    mp_io_buf_size = 65536;
    plan_cache = 16384;
    mp_mem_limit = 983040;
  } else {
    int64_t buf = (mem / 16 + 4095) / 4096 * 4096;
    mp_io_buf_size = buf < MAX_IO_BUF ? buf : MAX_IO_BUF;
    plan_cache = mem / 64 < MAX_FFT_CACHE ? mem / 64 : MAX_FFT_CACHE;
    mp_mem_limit = mem - BUDGET_RESERVE;
  }
  mp_io_chunk = mp_io_buf_size / 8;
  mp_disk_size = 0;
  mp_disk_threshold = INT64_MAX;
  return plan_cache;
}

void mp_print_mem_stats() {
  double u = (double)mp_stats_unit;
  const double MB = 1048576.0;
  printf("%-10s %11s %11s %11s (unit=%0.2f MB)\n", "tag", "cur", "local max",
         "global max", u / MB);
  for (int row = 0; row < MP_ROW_COUNT; row++) {
    const char *name = row < MP_TAG_COUNT ? mp_tag_names[row]
                       : row == MP_ROW_TOTAL ? "total"
                                             : "disk";
    const mp_mem_row &r = mp_mem_stats[row];
    int64_t cur = r.cur.load(), lmax = r.local_max.load(),
            gmax = r.global_max.load();
    printf("%-10s ", name);
    if (mp_stats_unit == 1)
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
  if (!status_hook) return;
  va_list ap;
  va_start(ap, fmt);
  status_hook(fmt, ap);
  va_end(ap);
}
