// Disk NTT products against the in-memory NTT: for each operand length n
// (limbs), one n x n product by ntt_mul in RAM, then the same product with
// its operands, transform and result in disk tables under a small RAM
// budget, through the page cache and with raw (direct) I/O.  Prints the
// times and their ratio, and the bytes read and written (the library's
// counters) against the minimum the matrix layout needs.  Every disk
// product is compared with the in-memory one before its time is reported.
//
//   bench_ntt_disk [--dir=PATH] [--budget=MiB] [--threads=T] [--repeat=K]
//                  [--three] n...
//   (default: --dir=./ntt-disk-bench --budget=256 --threads=2 --repeat=2,
//   n = 4M; each time is the best of K runs)
// --three also runs each product with three levels (split threshold 0).
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "nttmul/ntt_internal.h"
#include "products/products.h"
#include "threads/threads.h"

namespace {

double now() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return tv.tv_sec + tv.tv_usec * 1e-6;
}

void fill(mp_table *t, const std::vector<mp_limb> &v, bool disk) {
  mpt_init(t);
  if (disk) mpt_new_disk(t, (int64_t)v.size());
  else mpt_new_ram(t, (int64_t)v.size());
  mp_handle h;
  mpt_open(&h, t, MP_ACCESS_WRITE);
  mpt_write(&h, v.data(), 0, (int64_t)v.size());
  mpt_close(&h);
}

std::vector<mp_limb> contents(mp_table *t) {
  std::vector<mp_limb> v(t->len);
  mp_handle h;
  mpt_open(&h, t, MP_ACCESS_READ);
  mpt_read(&h, v.data(), 0, t->len);
  mpt_close(&h);
  return v;
}

// Bytes the layout must move: the operands read once, each transform table
// written by step 1, read and rewritten by step 2 (B only read), read by
// step 3, which writes the result; a middle step reads and writes a table
// once more.
void minimum_traffic(int64_t len, int64_t na, int64_t nb, int64_t nr, bool three,
                     double *rd, double *wr) {
  double T = 64.0 * len;
  *rd = 8.0 * (na + nb) + 3 * T + (three ? 3 * T : 0);
  *wr = 2 * T + T + 8.0 * nr + (three ? 3 * T : 0);
}

}  // namespace

int main(int argc, char **argv) {
  std::string dir = "./ntt-disk-bench";
  int64_t budget_mib = 256;
  int threads = 2;
  bool three = false;
  int repeat = 2;
  std::vector<int64_t> sizes;
  for (int i = 1; i < argc; i++) {
    if (!strncmp(argv[i], "--dir=", 6)) dir = argv[i] + 6;
    else if (!strncmp(argv[i], "--budget=", 9)) budget_mib = atoll(argv[i] + 9);
    else if (!strncmp(argv[i], "--threads=", 10)) threads = atoi(argv[i] + 10);
    else if (!strcmp(argv[i], "--three")) three = true;
    else if (!strncmp(argv[i], "--repeat=", 9)) repeat = atoi(argv[i] + 9);
    else sizes.push_back(atoll(argv[i]));
  }
  if (sizes.empty()) sizes = {4 << 20};
  thread_pool_init(threads);
  mp_settings settings = mp_settings_for(-1);
  mp_init(&settings);
  fft_set_nb_threads(threads);
  mp_set_disk(dir.c_str(), (int64_t)1 << 40);
  mp_cfg.io_chunk = 1 << 17;
  mp_cfg.io_buf_size = 8 * mp_cfg.io_chunk;
  printf("budget %ld MiB, %d threads, directory %s\n", (long)budget_mib, threads, dir.c_str());
  printf("%9s %5s %9s %6s %6s %3s %4s %7s %7s %6s %9s %9s %6s %6s\n", "limbs", "io",
         "len", "S", "R1", "R2", "strp", "mem s", "disk s", "d/m", "read MB",
         "write MB", "rd/min", "wr/min");
  std::mt19937_64 rng(4242);
  for (int64_t n : sizes) {
    std::vector<mp_limb> a(n), b(n);
    for (auto &x : a) x = rng();
    for (auto &x : b) x = rng();
    int64_t nr = 2 * n;
    // In RAM: the product as the front end would run it.
    mp_table ta, tb, r;
    double tm = 1e30;
    std::vector<mp_limb> ref;
    for (int k = 0; k < repeat; k++) {
      fill(&ta, a, false);
      fill(&tb, b, false);
      mpt_init(&r);
      double t0 = now();
      ntt_mul(&r, nr, &ta, 0, n, &tb, 0, n, 0, MP_MUL_FULL, fft_product_threads());
      tm = std::min(tm, now() - t0);
      ref.assign(r.limbs, r.limbs + nr);
      mpt_clear(&ta);
      mpt_clear(&tb);
      mpt_clear(&r);
    }

    int64_t nw;
    int dpl;
    int64_t len = ntt_choose_len(nr, &nw, &dpl, MP_MUL_FULL, MP_STORE_DISK);
    for (int levels = 2; levels <= (three ? 3 : 2); levels++)
      for (int raw = 0; raw <= 1; raw++) {
        ntt_disk_split_bytes = levels == 3 ? 0 : NTT_DISK_SPLIT_BYTES_DEFAULT;
        mp_cfg.raw_io = raw;
        mp_cfg.disk_threshold = 1;
        int64_t budget = budget_mib << 20;
        ntt_disk_layout lay;
        ntt_disk_plan_layout(&lay, len, 0, budget);
        double td = 1e30, rd = 0, wr = 0;
        for (int k = 0; k < repeat; k++) {
          fill(&ta, a, true);
          fill(&tb, b, true);
          mpt_init(&r);
          sync();
          uint64_t r0 = mp_disk_read.load(), w0 = mp_disk_written.load();
          int64_t saved_limit = mp_cfg.mem_limit;
          mp_cfg.mem_limit = mp_mem_stats[MP_ROW_TOTAL].cur.load() + budget;
          double t0 = now();
          ntt_mul(&r, nr, &ta, 0, n, &tb, 0, n, MP_MUL_DISK, MP_MUL_FULL, fft_product_threads());
          td = std::min(td, now() - t0);
          mp_cfg.mem_limit = saved_limit;
          rd = (double)(mp_disk_read.load() - r0);
          wr = (double)(mp_disk_written.load() - w0);
          if (contents(&r) != ref) {
            fprintf(stderr, "bench_ntt_disk: disk product of %ld limbs differs from RAM's\n",
                    (long)n);
            return 1;
          }
          mpt_clear(&ta);
          mpt_clear(&tb);
          mpt_clear(&r);
        }
        double mr, mw;
        minimum_traffic(len, n, n, nr, levels == 3, &mr, &mw);
        printf("%9ld %5s %9ld %6ld %6ld %3ld %4ld %7.2f %7.2f %6.2f %9.1f %9.1f %6.3f %6.3f\n",
               (long)n, raw ? "raw" : "cache", (long)len, (long)lay.S, (long)lay.R1,
               (long)lay.R2, (long)lay.nb_strips, tm, td, td / tm, rd / 1e6, wr / 1e6,
               rd / mr, wr / mw);
        fflush(stdout);
      }
  }
  mp_set_disk("", 0);
  rmdir(dir.c_str());
  return 0;
}
