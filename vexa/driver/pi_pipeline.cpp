// From a digit count to the digits: sizing, the stages, conversion and output.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "products/products.h"
#include "pi_internal.h"

int64_t pi_start_us;
char *state_file_name;

int64_t pi_prec(int64_t n_digits) {
  return (int64_t)(ceil((double)n_digits / PI_DIGITS_PER_LIMB) + 1.0);
}

// Bits of one base-10^19 digit.
constexpr double BITS_PER_BASE10_LIMB = 63.11663380285989;

int64_t pi_work_prec(int64_t n_digits) {
  // The base-10^19 result of p binary limbs has ceil(64 p / bits per limb)
  // limbs: a zero top limb (dropped), the 3, then the fraction, whose lowest
  // two limbs are not exact and are left out of the conversion check.  The
  // sized precision can leave fewer than n_digits exact digits for small
  // runs (988 for 1000 digits), so grow it until they are all covered.
  int64_t p = pi_prec(n_digits);
  for (;;) {
    int64_t limbs = (int64_t)ceil(64.0 * (double)p / BITS_PER_BASE10_LIMB);
    if ((limbs - 2 - PI_CONV_INEXACT_LIMBS) * 19 >= n_digits) return p;
    p++;
  }
}

int64_t pi_terms(int64_t prec, int formula) {
  double digits = (double)prec * PI_DIGITS_PER_LIMB;
  double per_term = formula == PI_FORMULA_CHUDNOVSKY ? PI_CHUD_DIGITS_PER_TERM
                                                     : PI_RAMA_DIGITS_PER_TERM;
  int64_t terms = (int64_t)ceil(digits / per_term + 10.0);
  return (terms + 1) & ~(int64_t)1;
}

void pi_state_reset(PiState *st) {
  st->pi_state = PI_STAGE_BS;
  st->task_index = 0;
  st->task_count = 1;
  st->duration = st->disk_read = st->disk_written = 0;
  bs_state_init(&st->bs);
  mpf_init(&st->Q);
  mpf_init(&st->P);
  pi_run_state = st;
}

void pi_init(PiState *st, int64_t n_digits, int formula) {
  pi_n_digits = n_digits;
  pi_formula = formula;
  if (state_file_name) mp_free(state_file_name, MP_TAG_MPX);
  state_file_name = nullptr;
  pi_note_checkpoint(nullptr);
  pi_forget_kept_files();
  pi_state_reset(st);
  pi_start_us = pi_now_us();
}

static double elapsed_s() { return (pi_now_us() - pi_start_us) / 1e6; }

static void set_single_pair(FacSet *f, uint64_t p, uint64_t e) {
  facset_init(f);
  f->pairs[0] = FacPair{p, e};
  f->len = 1;
}

// G(k) of every term carries 24 (Chudnovsky) or 8 (Ramanujan).
static void build_g_constant() {
  if (pi_formula == PI_FORMULA_CHUDNOVSKY) {
    FacSet two, three;
    set_single_pair(&two, 2, 3);
    set_single_pair(&three, 3, 1);
    facset_mul(&bs_G_const, &two, &three);
    facset_clear(&two);
    facset_clear(&three);
  } else {
    set_single_pair(&bs_G_const, 2, 3);
  }
}

void bs_series_begin(int64_t n) {
  if (pi_formula == PI_FORMULA_CHUDNOVSKY) {
    bs_shift = 18;
    bs_K = 0xe92e18b12dULL;   // 10005^3
  } else {
    bs_shift = 8;
    bs_K = 96059601;          // 99^4
  }
  base_pows = chud_compute_powers(n, &base_pows_count);
  build_g_constant();
}

// Work of the later stages that does not depend on the splitting's result,
// done early by a thread of the binary-splitting hand-off that would
// otherwise only help the slowest task's products: the scaled inverse square
// root of the last stage, then the root's power K^(n/2) and its square for
// the scaling of Q.  The tasks never read the root's entry of the powers.
struct EarlyWork {
  int64_t prec;
  mp_float S;   // cleared before each use (a zero record clears harmlessly)
  bool ready;
  mp_int X;     // K^n, ready with S
};
static EarlyWork early_work;

static void scaled_inv_sqrt(mp_float *S, int64_t prec) {
  if (pi_formula == PI_FORMULA_CHUDNOVSKY) {
    mpf_inv_sqrt_ui(S, 640320, prec);
    mpf_mul_si(S, S, 410009702400LL, prec);   // 640320^2
  } else {
    mpf_inv_sqrt_ui(S, 2, prec);
    mpf_mul_si(S, S, 9801, prec);
  }
}

static void early_work_run(void *arg) {
  EarlyWork *e = (EarlyWork *)arg;
  scaled_inv_sqrt(&e->S, e->prec);
  mp_int *pw0 = bs_get_power1(0);
  mpz_mul(&e->X, pw0, pw0);
  e->ready = true;
}

static int stage_binary_splitting(PiState *st, int64_t prec) {
  int64_t n = pi_terms(prec, pi_formula);
  progress_stage(PI_STAGE_STEP_BS);
  printf("Binary Splitting\n");
  step_begin(0);
  bs_series_begin(n);
  BsEntry root;
  bs_entry_init(&root);
  // Only a whole computation in RAM has a last stage to prepare: a task of
  // a split one ends with the binary splitting, and with a disk the stages
  // keep to their checkpoints.  The square root then runs beside the
  // splitting's own products, so it is offered only when memory is
  // plentiful: the run's largest product (the final one) fits twice in what
  // is free.
  const BsState *m = &st->bs;
  bool whole = state_file_name == nullptr ||
               (m->frame_stack_len > 0 && m->frame_stack[0].a == 0 &&
                m->frame_stack[0].b == n);
  int64_t final_mem = fft_mem_size(2 * prec, MP_OPERANDS_TWO, MP_MUL_FULL);
  bool roomy = final_mem < FFT_MEM_IMPOSSIBLE &&
               mp_get_free_memory() / 2 >= final_mem + 3 * 8 * prec;
  BsSideWork side = {early_work_run, &early_work, 0};
  mpf_clear(&early_work.S);
  mpf_init(&early_work.S);
  mpz_clear(&early_work.X);
  mpz_init(&early_work.X);
  early_work.ready = false;
  if (whole && roomy && pi_cfg.threads > 1 && !pi_cfg.disk_in_use) {
    early_work.prec = prec;
    bs_side_work = &side;
  }
  // The leaves allocate small blocks by the million.
  mp_account_batch_begin();
  bs_loop(&st->bs, &root, 0, n, 0, state_file_name != nullptr);
  mp_account_batch_end();
  bs_side_work = nullptr;
  facset_clear(&bs_G_const);
  step_end();
  if (st->bs.bs_level == 0) pi_check_series_root(&root.Q);
  if (st->bs.bs_level != 0) {
    // One task of a split computation: its result is left in a finished
    // task file (one entry, no frame), also when the task's top merge was
    // not a disk merge and so took no checkpoint of its own.
    bs_free_powers();
    BsState *s = &st->bs;
    VX_ASSERT(s->frame_stack_len == 0 && s->bs_stack_len == 0);
    bs_entry_move(&s->bs_stack[0], &root);
    s->bs_stack_len = 1;
    const char *path = pi_save_state(st, nullptr, -1, nullptr, nullptr);
    if (path) printf("Finished task file: %s\n", path);
    return 1;
  }

  progress_stage(PI_STAGE_STEP_PQ);
  printf("Compute P, Q\n");
  step_begin(1);
  mp_float Pf, Qf, Z;
  mpf_init(&Pf);
  mpf_init(&Qf);
  mpf_init(&Z);
  mpf_set_mpz(&Pf, &root.P, prec);
  // Q' = Q K^n 2^(shift n): one squaring of the root's power, one product and
  // a shift split into bits and whole limbs of the exponent.
  mp_int X, T;
  mpz_init(&X);
  mpz_init(&T);
  if (early_work.ready) {
    mpz_move(&X, &early_work.X);
  } else {
    mp_int *pw0 = bs_get_power1(0);
    mpz_mul(&X, pw0, pw0);
  }
  mpz_mul(&T, &root.Q, &X);
  mpz_clear(&X);
  bs_free_powers();
  int64_t s = (int64_t)bs_shift * 2 * (n / 2);
  mpz_mul_2exp(&T, &T, s % 64);
  mpf_set_mpz(&Qf, &T, prec);
  mpz_clear(&T);
  Qf.expn += s / 64;
  if (pi_formula == PI_FORMULA_CHUDNOVSKY) {
    mpf_mul_si(&Z, &Qf, 163096908, prec);   // 12 * 13591409
    mpf_mul_si(&Pf, &Pf, 12, prec);
  } else {
    mpf_mul_si(&Z, &Qf, 2206, prec);        // 2 * 1103
    mpf_mul_si(&Pf, &Pf, 2, prec);
  }
  mpf_add(&Pf, &Z, &Pf, prec);
  mpf_clear(&Z);
  step_end();

  // The checkpoint of the next stage is on disk before the integers (named
  // by the last checkpoint of binary splitting) go.
  st->pi_state = PI_STAGE_DIV;
  pi_save_state(st, nullptr, -1, &Pf, &Qf);
  bs_entry_clear(&root);
  mpf_move(&st->P, &Pf);
  mpf_move(&st->Q, &Qf);
  return 0;
}

static void stage_division(PiState *st, int64_t prec) {
  pi_check_denominator(&st->P);
  progress_stage(PI_STAGE_STEP_DIV);
  printf("Division\n");
  step_begin(1);
  mp_float R;
  mpf_init(&R);
  mpf_div(&R, &st->Q, &st->P, prec);
  step_end();
  st->pi_state = PI_STAGE_SQRT;
  pi_save_state(st, nullptr, -1, nullptr, &R);
  mpf_clear(&st->P);
  mpf_init(&st->P);
  mpf_move(&st->Q, &R);
}

static void stage_sqrt(PiState *st, int64_t prec) {
  progress_stage(PI_STAGE_STEP_SQRT);
  printf("Sqrt\n");
  step_begin(1);
  mp_float S;
  mpf_init(&S);
  if (early_work.ready && early_work.prec == prec) {
    mpf_move(&S, &early_work.S);
    early_work.ready = false;
  } else {
    scaled_inv_sqrt(&S, prec);
  }
  step_end();
  progress_stage(PI_STAGE_STEP_FINAL);
  printf("Final multiplication\n");
  step_begin(1);
  // With checkpoints the product is not in place: Q's file is named by the
  // current checkpoint until the next one is written.  Without, Q is only an
  // operand: in place, the product may release it once it is transformed,
  // which lowers the run's peak.
  mp_float X;
  mpf_init(&X);
  mp_float *dst = pi_cfg.disk_in_use ? &X : &st->Q;
  mpf_mul_mod(dst, &st->Q, &S, prec, pi_cfg.disk_in_use);
  mpf_clear(&S);
  step_end();
  st->pi_state = PI_STAGE_DONE;
  pi_save_state(st, nullptr, -1, nullptr, dst);
  mpf_move(&st->Q, dst);
  mpf_clear(&X);
}

int pi_steps(PiState *st, int64_t prec) {
  if (st->pi_state == PI_STAGE_BS && stage_binary_splitting(st, prec)) return 1;
  if (st->pi_state == PI_STAGE_DIV) stage_division(st, prec);
  if (st->pi_state == PI_STAGE_SQRT) stage_sqrt(st, prec);
  return 0;
}

void pi_run(PiState *st) {
  if (pi_n_digits > PI_MAX_DIGITS) {
    mp_fail("Max number of digits limited to %ld", (long)PI_MAX_DIGITS);
  }
  int64_t result_bytes = (int64_t)((double)pi_n_digits * log(10.0) / log(2.0) * 0.125);
  char buf[32];
  printf("Computation to %ld digits, formula=%s\nOutput file=%s, format=%s, binary result size=%sB\n",
         (long)pi_n_digits, pi_formula == PI_FORMULA_CHUDNOVSKY ? "Chudnovsky" : "Ramanujan",
         pi_cfg.output_file ? pi_cfg.output_file : "[none]",
         pi_cfg.output_format == PI_FORMAT_BIN      ? "bin"
         : pi_cfg.output_format == PI_FORMAT_DIGITS ? "digits"
                                                    : "txt",
         format_size_dec(buf, sizeof buf, result_bytes));
  fflush(stdout);

  // Find out now, not after the computation, that the result has nowhere
  // to go.
  pi_output_check();

  int64_t prec = pi_work_prec(pi_n_digits);
  {
    static const PiStage first_of[] = {PI_STAGE_STEP_BS, PI_STAGE_STEP_DIV, PI_STAGE_STEP_SQRT,
                                       PI_STAGE_STEP_CONV};
    progress_run_begin(first_of[st->pi_state], pi_cfg.base10, pi_cfg.base_conv_check,
                       pi_cfg.output_file != nullptr, st->task_count > 1);
  }
  if (st->pi_state != PI_STAGE_DONE) {
    int task_only = pi_steps(st, prec);
    printf("Total time (binary result) = %0.3f s\n", elapsed_s());
    if (task_only) goto finish;
  }
  {
    mp_float *x = &st->Q;
    mp_float y_conv, x_guard;
    mpf_init(&y_conv);
    mpf_init(&x_guard);
    mp_float *y = x;
    if (pi_result_fault_hook) pi_result_fault_hook(x, 16);
    pi_check_binary_start(x);
    // The BBP sum runs beside the base conversion, on the workers the
    // conversion leaves.
    pi_bbp_begin(x);
    if (pi_cfg.base10) {
      progress_stage(PI_STAGE_STEP_CONV);
      printf("Base conversion\n");
      step_begin(1);
      if (pi_cfg.output_format == PI_FORMAT_DIGITS && pi_cfg.output_file)
        x = pi_output_digits_source(x, &x_guard);
      mpf_base_conv_output(&y_conv, x, MP_BASE10);
      step_end();
      y = &y_conv;
      if (pi_cfg.base_conv_check) {
        progress_stage(PI_STAGE_STEP_CHECK);
        printf("Base conversion check\n");
        step_begin(1);
        // The lowest digits of a conversion are not exact; checking them
        // would reject correct results now and then.
        int ok = mpf_base_conv_check(y, x, MP_BASE10, y->len - PI_CONV_INEXACT_LIMBS);
        step_end();
        if (!ok) {
          printf("Base conversion ERROR\n");
          mp_fail("computed wrong: the base-10 result does not match the binary one");
        }
      }
      if (pi_result_fault_hook) pi_result_fault_hook(y, 10);
      pi_check_decimal_start(y);
      printf("Total time (base 10 result) = %0.3f s\n", elapsed_s());
    }
    pi_bbp_end();

    progress_stage(PI_STAGE_STEP_OUTPUT);
    if (pi_cfg.output_file && pi_cfg.output_format == PI_FORMAT_BIN) {
      pi_output_bin(y);
    } else if (pi_cfg.output_file && pi_cfg.output_format == PI_FORMAT_DIGITS) {
      pi_output_digits(y, pi_n_digits);
    } else if (pi_cfg.output_file) {
      pi_output_text(y, pi_cfg.base10 ? 10 : 16);
    }
    // The result is complete.  What the last checkpoint does not name goes
    // first; then the checkpoint, right before the number it names, so that
    // a kill never leaves a checkpoint naming a deleted file and leaves an
    // orphan only between two consecutive unlinks.
    if (y != x) {
      mpf_clear(y);
      mpf_init(y);
    }
    pi_restart_unmark();
    // The digits' guarded copy of Q is named by no checkpoint; Q itself may
    // be.
    mpf_clear(&x_guard);
    if (state_file_name) {
      pi_note_checkpoint(nullptr);
      unlink(state_file_name);
    }
    mpf_clear(&st->Q);
    mpf_init(&st->Q);
    if (state_file_name) {
      mp_workfile_drop(state_file_name);
      mp_free(state_file_name, MP_TAG_MPX);
      state_file_name = nullptr;
    }
    pi_forget_kept_files();
  }
finish:
  pi_restart_unmark();
  progress_run_end();
  fft_plan_cache_clear();
  if (pi_cfg.verbose >= 1) {
    // The table is in units of the binary result's size.
    int64_t result_bytes = (int64_t)((double)pi_n_digits * log(10.0) / log(2.0) * 0.125);
    mp_print_mem_stats(result_bytes > 0 ? result_bytes : 1);
    fft_print_stats();
    ntt_print_stats();
    mul_print_stats();
  }
}
