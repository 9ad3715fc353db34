// What a computation will need, from the estimates the run itself chooses
// its methods by: the working precision and number of terms of the pipeline,
// the budget left to the accounting, the memory of each product method, the
// disk threshold.  The shares of the result size that the binary splitting
// and the disk add are measured on real runs (vexa.h).
#include <cmath>

#include "pi_internal.h"
#include "products/products.h"

// Bytes of RAM one product of n limbs (two operands of n/2) needs by the
// method the run would choose with `room` bytes free, or the least of them
// when none fits.
static int64_t product_need(int64_t n, int64_t room, fft_mul_method *method) {
  const fft_mul_method order[] = {FFT_MUL_SINGLE, FFT_MUL_CRT, NTT_MUL_SINGLE, NTT_MUL_CRT};
  int64_t least = FFT_MEM_IMPOSSIBLE;
  fft_mul_method least_method = NTT_MUL_CRT;
  for (fft_mul_method m : order) {
    int64_t e = fft_mul_mem_estimate(n, nullptr, 0, n / 2, nullptr, 1, n - n / 2, 0, m,
                                     MP_MUL_FULL);
    if (e >= FFT_MEM_IMPOSSIBLE) continue;   // beyond the FFT's lengths
    if (e <= room) {
      *method = m;
      return e;
    }
    if (e < least) {
      least = e;
      least_method = m;
    }
  }
  *method = least_method;
  return least;
}

void pi_plan_compute(PiPlan *p, int64_t n_digits, int formula, int64_t budget, int threads,
                     bool disk) {
  *p = PiPlan{};
  p->n_digits = n_digits;
  const int64_t prec = pi_work_prec(n_digits);
  const int64_t terms = pi_terms(prec, formula);
  p->result_bytes = 8 * prec;
  p->accounted = pi_accounted_budget(budget, threads);
  const int64_t limit = mp_settings_for(p->accounted).mem_limit;
  const double R = (double)p->result_bytes;

  // The final product: two operands and the result of prec limbs beside the
  // product's own memory; the division's Newton steps and the conversion
  // stay below it.  The binary splitting's top merges hold the halves' P, Q
  // and G while their products run.
  fft_mul_method m;
  int64_t final_need = product_need(2 * prec, INT64_MAX, &m) + 3 * p->result_bytes;
  double top = (double)bs_est_size(terms, 1, formula);
  int64_t bs_need = (int64_t)(PI_PLAN_BS_ENTRIES * top) +
                    product_need(2 * (int64_t)(top / 8), INT64_MAX, &m);
  p->ram_only = PI_PLAN_TABLES_BYTES + (final_need > bs_need ? final_need : bs_need);

  if (p->ram_only <= limit) {
    p->accounted_peak = p->ram_only;
  } else {
    // The methods shrink to what is free; without a disk the numbers stay
    // in RAM whatever the budget.
    int64_t least = product_need(2 * prec, limit - 3 * p->result_bytes, &m) + 3 * p->result_bytes;
    p->accounted_peak = disk ? limit : least > limit ? least : limit;
    p->over_budget = !disk && least > limit;
  }
  p->resident_peak = p->accounted_peak + pi_plan_unaccounted(p->accounted_peak, threads);

  if (disk) {
    p->disk_level = bs_disk_level(terms, limit, formula);
    const PiPlanDiskKnot k = pi_plan_disk_shares(std::log2(R / (double)limit));
    p->disk_peak = (int64_t)(R * k.peak);
    p->disk_read = (int64_t)(R * k.read);
    p->disk_written = (int64_t)(R * k.written);
  } else {
    p->disk_level = -1;
  }
}

PiPlanDiskKnot pi_plan_disk_shares(double x) {
  const PiPlanDiskKnot *k = PI_PLAN_DISK_KNOTS;
  const int n = (int)(sizeof PI_PLAN_DISK_KNOTS / sizeof PI_PLAN_DISK_KNOTS[0]);
  if (x <= k[0].log2_ratio) return PiPlanDiskKnot{x, k[0].peak, k[0].read, k[0].written};
  int i = 1;
  while (i < n - 1 && x > k[i].log2_ratio) i++;
  // Between knots i-1 and i, or beyond the last along its segment.
  const PiPlanDiskKnot &a = k[i - 1], &b = k[i];
  const double t = (x - a.log2_ratio) / (b.log2_ratio - a.log2_ratio);
  PiPlanDiskKnot r;
  r.log2_ratio = x;
  r.peak = x >= b.log2_ratio ? b.peak : a.peak + t * (b.peak - a.peak);
  r.read = a.read + t * (b.read - a.read);
  r.written = a.written + t * (b.written - a.written);
  return r;
}

int32_t bs_disk_level(int64_t d, int64_t mem_limit, int formula) {
  int depth = d > 1 ? 64 - __builtin_clzll((uint64_t)(d - 1)) : 0;
  int level = 0;
  while (level < depth && (int64_t)trunc(bs_est_size(d, level, formula) * 8.0) > mem_limit)
    level++;
  if (level == depth) return depth - 1;
  return level >= 1 ? level - 1 : -1;
}

int64_t pi_plan_unaccounted(int64_t accounted_peak, int threads) {
  // The program and its stacks, and the allocator's heap, which keeps up
  // to MP_HEAP_KEEP freed or fragmented bytes, about half of what its
  // blocks came to (large blocks are mappings; those kept after their free
  // stay below the counted peak).
  int64_t heap = (accounted_peak - PI_PLAN_TABLES_BYTES) / 2;
  const int64_t keep = mp_heap_keep(accounted_peak);
  heap = heap < 0 ? 0 : heap > keep ? keep : heap;
  return PI_PLAN_PROGRAM_BYTES + (int64_t)threads * PI_PLAN_THREAD_BYTES + heap;
}

static const char *size_text(char *buf, size_t n, int64_t v) {
  return format_size_dec(buf, n, (uint64_t)(v < 0 ? 0 : v));
}

void pi_plan_print(int64_t *digits, int count, int formula, int64_t budget, int threads,
                   const char *disk_path) {
  char b1[32], b2[32], b3[32];
  printf("Plan: formula=%s, threads=%d, RAM budget=%sB (methods: %sB, %sB kept for what "
         "the accounting does not see), disk=%s\n",
         formula == PI_FORMULA_CHUDNOVSKY ? "Chudnovsky" : "Ramanujan", threads,
         format_size_bin(b1, sizeof b1, budget),
         format_size_bin(b2, sizeof b2, pi_accounted_budget(budget, threads)),
         format_size_bin(b3, sizeof b3, pi_rss_reserve(budget, threads)),
         disk_path ? disk_path : "none");
  printf("%14s %9s %9s %9s %9s %9s %9s  %s\n", "digits", "result", "RAM only", "RAM peak",
         "disk peak", "disk read", "written", "");
  for (int i = 0; i < count; i++) {
    PiPlan p;
    pi_plan_compute(&p, digits[i], formula, budget, threads, disk_path != nullptr);
    char r[32], ro[32], rp[32], dp[32], dr[32], dw[32];
    const char *note = p.over_budget ? "more than -m: use -p" : "";
    printf("%14ld %9s %9s %9s %9s %9s %9s  %s\n", (long)p.n_digits,
           size_text(r, sizeof r, p.result_bytes), size_text(ro, sizeof ro, p.ram_only),
           size_text(rp, sizeof rp, p.resident_peak),
           disk_path ? size_text(dp, sizeof dp, p.disk_peak) : "-",
           disk_path ? size_text(dr, sizeof dr, p.disk_read) : "-",
           disk_path ? size_text(dw, sizeof dw, p.disk_written) : "-", note);
  }
  if (disk_path) {
    int64_t free_bytes = get_disk_free(disk_path);
    if (free_bytes >= 0) printf("Disk free at %s: %sB\n", disk_path, size_text(b1, sizeof b1, free_bytes));
  }
}
