// vexa driver: command line and run configuration, the computation pipeline,
// binary splitting, checkpoints, split and restart.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstdio>

#include "numbers/numbers.h"

// ---------------------------------------------------------------------------
// Run configuration
// ---------------------------------------------------------------------------

constexpr int64_t PI_RAM_RESERVE = 209715200;     // left to the system
constexpr int64_t PI_DEFAULT_BUDGET = 1073741824; // when RAM is unknown
constexpr int64_t PI_DEFAULT_DISK_SIZE = 1073741824;
constexpr int64_t PI_MAX_DIGITS = 2700000000000LL;

enum { PI_FORMULA_CHUDNOVSKY = 0, PI_FORMULA_RAMANUJAN = 1 };
// txt and bin are the number's own forms; digits is "3." and exactly the
// digits asked for, as other pi programs and digit-search tools write them.
enum { PI_FORMAT_TXT = 0, PI_FORMAT_BIN = 1, PI_FORMAT_DIGITS = 2 };

// Process-wide run settings, fixed during start-up.
struct RunConfig {
  int64_t mem_budget;        // bytes
  const char *disk_path;     // null: no disk use
  int64_t disk_size;         // bytes; -1: free space of the disk path
  int raw_io;
  int threads;               // a power of two; default from the cores
  int formula;
  const char *output_file;   // null: none
  int output_format;
  int base10;                // 0: binary result
  int base_conv_check;
  int bbp_check;             // -V
  int verbose;
  int disk_in_use;
};
extern RunConfig pi_cfg;

// A command of the command line with its checked parameters.
struct PiCommand {
  enum { CALC, RESTART, SPLIT, PLAN } kind;
  int64_t n_digits;
  int64_t *plan_digits;    // PLAN: the digit counts (file_count of them)
  long task_count;
  char **files;
  int file_count;
};

// Reads the options into pi_cfg and checks the command; every configuration
// error prints its line and exits with status 1.  Touches nothing else.
PiCommand pi_configure(int argc, char **argv);
// The whole program: options, start-up, one command.  Returns the exit status.
int pi_main(int argc, char **argv);
// Prints the usage text and exits with the status (0 when asked for with
// -h or --help, 1 when the command line is incomplete).
void pi_usage(int status);
// Cores this process may run on, and the default thread count for them: the
// largest power of two not above it.
int pi_core_count();
int pi_default_threads(int cores);

// Default budget from the RAM size in bytes (-1 when unknown).
int64_t pi_default_mem_budget(int64_t total_mem);

// -m bounds the resident peak, not only what the accounting counts: the
// methods are chosen against the budget less a reserve for what it does
// not see (the program and its stacks, the allocator's kept and fragmented
// heap, I/O buffers of the system, pages of mapped files): a fixed part, a
// part per thread and a share of the budget, at most half the budget.
constexpr int64_t PI_RSS_RESERVE_FIXED = int64_t(48) << 20;
constexpr int64_t PI_RSS_RESERVE_PER_THREAD = int64_t(8) << 20;
constexpr int64_t PI_RSS_RESERVE_DIVISOR = 4;   // budget / 4
int64_t pi_rss_reserve(int64_t budget, int threads);
// The budget the accounting works with (negative stays unlimited).
int64_t pi_accounted_budget(int64_t budget, int threads);

// ---------------------------------------------------------------------------
// Sizes
// ---------------------------------------------------------------------------

// A number with an optional unit k, Ki, M, Mi, G, Gi, T, Ti; an invalid unit
// prints "Invalid unit: '%s'" and exits with status 1.
int64_t parse_size(const char *text);
// The command line's form of a size: the whole word must be a number with an
// optional unit (k, Ki, M, Mi, G, Gi, T, Ti) and nothing after it; a bad
// unit or anything after the unit prints "Invalid unit: '%s'" (the text from
// the unit on) and exits with status 1.  Returns the unrounded value
// (possibly NaN, infinite, negative or beyond 64 bits: the caller checks the
// range), NaN when the word does not begin with a number.
double parse_size_exact(const char *text);
// 1024-based ("1.00Mi") and 1000-based ("1.00M") sizes in a 32-byte buffer.
char *format_size_bin(char *buf, size_t size, uint64_t v);
char *format_size_dec(char *buf, size_t size, uint64_t v);
// MemTotal of a meminfo-format file in bytes, or -1.
int64_t get_total_mem_file(const char *path);
int64_t get_total_mem();
// Bytes of the file system holding path that an unprivileged process may
// still use, or -1.
int64_t get_disk_free(const char *path);

// ---------------------------------------------------------------------------
// Progress display
// ---------------------------------------------------------------------------

// Starts a step; the percentage and level columns are hidden when asked.
void step_begin(int hide_percent);
// Shows the final status of the step with its local peaks, its time, and
// resets the local peaks.
void step_end();
void progress_show(int final);
void progress_set(const char *op, double percent, int level);
// The library's status hook: formats the message into the operation text.
void pi_status_hook(const char *fmt, va_list ap);

// Overall progress of a run, on standard error when it is a terminal: the
// stage, the share of the whole computation done and the time left, redrawn
// at most every PI_PROGRESS_INTERVAL_US once the run has lasted
// PI_PROGRESS_DELAY_US.  When standard output is the same terminal it is
// appended to the status line instead of fighting it for the line.
enum PiStage {
  PI_STAGE_STEP_BS = 0,
  PI_STAGE_STEP_PQ,
  PI_STAGE_STEP_DIV,
  PI_STAGE_STEP_SQRT,
  PI_STAGE_STEP_FINAL,
  PI_STAGE_STEP_CONV,
  PI_STAGE_STEP_CHECK,
  PI_STAGE_STEP_OUTPUT,
  PI_STAGE_STEP_COUNT
};
constexpr int64_t PI_PROGRESS_INTERVAL_US = 250000;
constexpr int64_t PI_PROGRESS_DELAY_US = 2000000;
// The delay and interval in force (a test sets them to 0 to see every
// redraw of a short run).
extern int64_t pi_progress_delay_us;
extern int64_t pi_progress_interval_us;
// Shares of the run's time by stage (from measured runs of 10^7 to 10^8
// digits; the share of binary splitting grows slowly with the size).
extern const double pi_stage_weight[PI_STAGE_STEP_COUNT];
// The stages this run will go through, from first on (a restart begins
// later): those before first count as done.
void progress_run_begin(PiStage first, bool conversion, bool check, bool output,
                        bool task_only);
void progress_stage(PiStage stage);
// Share of the run done in [0, 1], from the current stage and its progress.
double progress_done();
// Redraws the overall line alone, when due; any thread may call it (the
// workers of the binary splitting do after each merge).
void progress_tick();
// Work of the binary splitting's merges done in this process: the terms
// under each merge, summed (all merges of a run of n terms and depth d come
// to about n d).  Added to by every machine's thread.
extern std::atomic<int64_t> bs_work_done;
void progress_run_end();
// Text of a time left: "45s", "12m05s", "3h07m".
void progress_format_eta(char *buf, size_t size, double seconds);
// Microseconds from the wall clock.
int64_t pi_now_us();

// ---------------------------------------------------------------------------
// Planning
// ---------------------------------------------------------------------------
// What a computation of n digits will need under a budget, from the
// estimates the run chooses its methods by (pi_work_prec, pi_terms,
// bs_est_size, the product methods' memory estimates, the accounted
// budget) and a few shares measured on real runs, which the constants
// below hold.

// Numbers of the binary splitting's top merge held while its products
// run, in units of one half's estimated result.
constexpr double PI_PLAN_BS_ENTRIES = 6.0;
// Accounted bytes beside the numbers and products: transform tables, the
// sieve, factor sets (the share they keep of small runs).
constexpr int64_t PI_PLAN_TABLES_BYTES = int64_t(12) << 20;
// Resident bytes of the program besides its heap, and per thread.
constexpr int64_t PI_PLAN_PROGRAM_BYTES = int64_t(8) << 20;
constexpr int64_t PI_PLAN_THREAD_BYTES = int64_t(4) << 20;
// Disk use with -p.  Its shares of the binary result size R depend on how
// far the result outgrows the methods' memory limit L, not on the digits
// themselves: runs of 10^7 and 10^8 digits with the same R/L read and wrote
// within a few percent of each other, and each halving of L adds about one
// more level of the splitting, the division and the conversion whose
// numbers and products live on disk.  The knots are measured runs (2
// threads, budgets of 32 MiB to 768 MiB), by log2(R/L): the disk peak and
// the bytes read and written, in units of R.  Between knots the shares are
// interpolated; below the first the first holds (little beyond the
// checkpoints reaches the disk); above the last the traffic grows by the
// last segment's slope per halving of L and the peak stays, since the
// final product with everything on disk sets it.
struct PiPlanDiskKnot {
  double log2_ratio, peak, read, written;
};
constexpr PiPlanDiskKnot PI_PLAN_DISK_KNOTS[] = {
    {-4.01, 3.40, 15.4, 9.3},     // 10^7, -m 128Mi
    {-3.64, 3.74, 18.6, 12.9},    // 10^7 -m 96Mi, 10^8 -m 768Mi
    {-3.01, 4.96, 53.9, 45.2},    // 10^7 -m 64Mi, 10^8 -m 512Mi
    {-2.60, 10.52, 74.7, 62.3},   // 10^7, -m 48Mi
    {-2.50, 10.7, 87.4, 71.9},   // 10^8, -m 384Mi
    {-2.01, 10.7, 121.2, 98.4},  // 10^7, -m 32Mi
    {-1.69, 10.7, 160.0, 128.9}, // 10^8, -m 256Mi
    {-1.28, 10.7, 181.0, 144.4}, // 10^8, -m 192Mi
    {-0.69, 10.7, 223.8, 176.2}, // 10^8, -m 128Mi
};
// Shares of R at log2(R/L) from the knots.
PiPlanDiskKnot pi_plan_disk_shares(double log2_ratio);

// The deepest level of the binary splitting over d terms whose merges keep
// their numbers on disk under the accounting's limit (-1: none): every
// level whose estimated numbers exceed the limit, and the one below it.
int32_t bs_disk_level(int64_t d, int64_t mem_limit, int formula);

struct PiPlan {
  int64_t n_digits;
  int64_t result_bytes;     // the binary result
  int64_t accounted;        // the budget the accounting works with
  int64_t ram_only;         // accounted peak of a run with all the RAM it wants
  int64_t accounted_peak;   // under the budget
  int64_t resident_peak;    // the same with what the accounting does not see
  bool over_budget;         // without a disk the run cannot keep to the budget
  int32_t disk_level;       // of the binary splitting, -1: none
  int64_t disk_peak;        // with a disk directory: bytes at the peak
  int64_t disk_read;        // and the traffic
  int64_t disk_written;
};
void pi_plan_compute(PiPlan *p, int64_t n_digits, int formula, int64_t budget, int threads,
                     bool disk);
// Resident bytes beside an accounted peak: program, stacks, kept heap.
int64_t pi_plan_unaccounted(int64_t accounted_peak, int threads);
// The plan command: a header line and one row per digit count.
void pi_plan_print(int64_t *digits, int count, int formula, int64_t budget, int threads,
                   const char *disk_path);

// ---------------------------------------------------------------------------
// Binary splitting
// ---------------------------------------------------------------------------
// Sums the series over terms k = 1 .. n by an explicit machine: a stack of
// pending ranges (frames) and a stack of partial results (entries), advanced
// one step at a time, so that the whole machine is plain data that can be
// saved, split among threads or processes, and resumed.
//
// With H = K * 2^shift, an entry for [a, b) satisfies
//   P / (Q H^(b-a)) = sum over k in (a, b] of (A + B k) prod_{j in (a, k]} s G(j) / (Q(j) H)
//   G / (Q H^(b-a)) = prod over j in (a, b] of G(j) / (Q(j) H)
// and common factors divided out of G and Q together keep both true.

#include "facset/facset.h"

constexpr int BS_MAX_FRAMES = 64;
constexpr int BS_MAX_ENTRIES = 64;
constexpr int32_t BS_NO_THREAD_LEVEL = 0x7fffffff;

// The machine register and the state a frame returns to: a range begins;
// its left half is done; its right half is done (merge the halves); a merge
// frame of a hand-off or a split computation.
enum BsMachineState : int32_t {
  BS_BEGIN = 0,
  BS_LEFT_DONE = 1,
  BS_RIGHT_DONE = 2,
  BS_MERGE = 3,
};
constexpr int32_t BS_STATE_COUNT = 4;

// An entry owns its numbers and factor sets: it cannot be copied; pass it on
// with bs_entry_move.
struct BsEntry {
  BsEntry() = default;
  BsEntry(const BsEntry &) = delete;
  BsEntry &operator=(const BsEntry &) = delete;

  int32_t G_present;       // G and G_fac are held
  int32_t Q_fac_present;
  mp_int P;                // signed
  mp_int Q;
  mp_int G;
  FacSet Q_fac;            // equal to Q
  FacSet G_fac;            // equal to G
};

struct BsFrame {
  int64_t a;
  int64_t b;
  int32_t need_g;
  int64_t c;               // split point
  BsMachineState next_state;
  int32_t stack_offset;    // merge frames only
  int32_t level;           // merge frames only
};

struct BasePower {
  BasePower() = default;
  BasePower(const BasePower &) = delete;
  BasePower &operator=(const BasePower &) = delete;

  int32_t computed;
  mp_int value;            // K^pow
  int64_t pow;
};

// A machine owns its entries and sieve tables: it cannot be copied.
struct BsState {
  BsState() = default;
  BsState(const BsState &) = delete;
  BsState &operator=(const BsState &) = delete;

  int32_t bs_level;        // depth of the range worked on (root 0)
  int32_t thread_level;    // depth handed to the workers, or BS_NO_THREAD_LEVEL
  int32_t disk_level;      // merges at depths <= this are disk merges; -1 none
  int32_t display_level;   // merges at depths <= this show progress
  int64_t n;               // terms of the whole run (for the percentage)
  SieveTable *sieve_k;     // for k
  SieveTable *sieve_2k;    // for 2k - 1
  SieveTable *sieve_4k;    // for 4k - 3, 4k - 1 (Ramanujan)
  SieveTable *sieve_6k;    // for 6k - 5, 6k - 1 (Chudnovsky)
  BsEntry bs_stack[BS_MAX_ENTRIES];
  int32_t bs_stack_len;
  BsMachineState state;    // machine register
  BsFrame frame_stack[BS_MAX_FRAMES];
  int32_t frame_stack_len;
  // A machine of a threaded hand-off: where it offers pending halves of its
  // range to idle threads (null elsewhere).
  struct BsShare *share;
};

// Series constants of the run, set when binary splitting starts.
extern int64_t pi_n_digits;
extern int pi_formula;
extern uint64_t bs_K;          // odd constant of base_pows
extern int bs_shift;           // bits per term
extern FacSet bs_G_const;      // constant factor of every G(k)
extern BasePower *base_pows;
extern int32_t base_pows_count;

// base_pows for n terms: level k has pow ((n >> k) + 1) >> 1; the last level
// starts computed with value K.  Allocated zeroed with tag "mpx".
BasePower *chud_compute_powers(int64_t n, int32_t *count);
void bs_free_powers();
// Value of base_pows[k], computed from the nearest deeper computed level.
mp_int *bs_get_power1(int32_t k);
// Estimated bytes of one range's result at a level.
int64_t bs_est_size(int64_t n, int level, int formula);

void bs_entry_init(BsEntry *e);
void bs_entry_move(BsEntry *dst, BsEntry *src);
void bs_entry_clear(BsEntry *e);

// An empty machine: no frames, no entries, all slots initialised.
void bs_state_init(BsState *s);
// The sieve tables for the values of the terms up to b, and their release.
void bs_sieves_new(BsState *s, int64_t b);
void bs_sieves_free(BsState *s);

// Runs the machine over [a, b) and moves the final entry into result.  When
// resume is 0 the machine is initialised first, otherwise it continues as it
// was loaded.
void bs_loop(BsState *s, BsEntry *result, int64_t a, int64_t b, int need_g,
             int resume);
void bs_step(BsState *s);
void chud_bs_term(BsState *s, int64_t k, int need_g);
void rama_bs_term(BsState *s, int64_t k, int need_g);
void bs_merge_mem(BsState *s, int64_t a, int64_t b, int64_t c, int need_g, int idx);
void bs_merge_disk(BsState *s, int64_t a, int64_t b, int64_t c, int need_g, int idx);

// Threaded hand-off: a range reached at thread_level is cut into as many
// subranges as there are threads (the nodes of the serial tree that many
// levels down), each computed by a private machine on a worker, and the
// results are pushed back with merge frames that combine them in serial order.
struct BsTask {
  BsTask() = default;
  BsTask(const BsTask &) = delete;
  BsTask &operator=(const BsTask &) = delete;

  int64_t a;
  int64_t b;
  int32_t need_g;
  int32_t level;
  BsEntry result;
};
void bs_thread_term(BsState *s, int64_t a, int64_t b, int need_g);
// Work independent of binary splitting that a hand-off gives to the first
// thread whose task ends while others still run, instead of lending that
// thread to their products (set by the driver around the stage; null for
// none).
struct BsSideWork {
  void (*fn)(void *arg);
  void *arg;
  int taken;   // under the hand-off's lock
};
extern BsSideWork *bs_side_work;
// Machines of a hand-off give the halves they have not begun to threads
// that have run out of work: at a BS_BEGIN step, when a thread waits for
// work, the lowest pending right half of at least BS_SHARE_MIN_TERMS terms
// goes to it; at that frame's BS_LEFT_DONE the machine waits for the half's
// result instead of computing it.  The tree and the numbers do not change.
constexpr int64_t BS_SHARE_MIN_TERMS = 64;
void bs_share_offer(BsState *s);
// True when the right half of the top frame was given away: its result has
// been waited for and pushed on the entry stack.
bool bs_share_collect(BsState *s);
// Test hooks: called by each task's thread before it starts the task; and
// the number of halves given away so far.
extern void (*bs_task_start_hook)(int index);
extern std::atomic<int> bs_share_count;
// Appends to *cursor the 2^(T-L) ranges into which [a, b) is cut between
// levels L and T, left to right.
void bs_split_tasks(BsTask **cursor, int64_t a, int64_t b, int need_g, int L, int T);
// Pushes the merge frames of the k levels above the 2^k task results on top
// of the machine's stack.
void bs_push_merge_frames(BsState *s, const BsTask *tasks, int k);

// Progress of the machine: "bs", its level, 100 b / n percent.
void bs_show_progress(BsState *s, int64_t a, int64_t b);

// ---------------------------------------------------------------------------
// Computation pipeline
// ---------------------------------------------------------------------------

constexpr double PI_DIGITS_PER_LIMB = 19.265919722494797;     // 64 log10 2
constexpr double PI_CHUD_DIGITS_PER_TERM = 14.181647462725477; // log10(640320^3/1728)
constexpr double PI_RAMA_DIGITS_PER_TERM = 7.9825407783902;    // log10(99^4)

// Low base-10^19 limbs of a converted result that may differ from the exact
// truncation (the conversion works with cut products).
constexpr int64_t PI_CONV_INEXACT_LIMBS = 2;

enum { PI_STAGE_BS = 0, PI_STAGE_DIV = 1, PI_STAGE_SQRT = 2, PI_STAGE_DONE = 3 };

// The computation state record, one per process (plus the records a merge
// loads task files into).  It owns its machine and numbers: no copies.
struct PiState {
  PiState() = default;
  PiState(const PiState &) = delete;
  PiState &operator=(const PiState &) = delete;

  int32_t pi_state;        // next stage
  int32_t task_index;      // task of a split computation (0 of 1 when whole)
  int32_t task_count;
  int64_t duration;        // values read from a checkpoint
  int64_t disk_read;
  int64_t disk_written;
  BsState bs;              // stage 0
  mp_float Q;              // stages 1..3
  mp_float P;              // stage 1
};

extern int64_t pi_start_us;        // now - start = total computation time
extern char *state_file_name;      // current checkpoint file, or null

// Precision in limbs and (even) number of series terms for a digit count.
int64_t pi_prec(int64_t n_digits);
int64_t pi_terms(int64_t prec, int formula);
// Precision the run computes with: pi_prec, grown where needed so that the
// base-10 result holds all n_digits digits after the point in limbs that the
// conversion check covers.
int64_t pi_work_prec(int64_t n_digits);

// A fresh state at the start of binary splitting, with empty P and Q, made
// the run's current state (the records it held are overwritten, not freed).
void pi_state_reset(PiState *st);
void pi_init(PiState *st, int64_t n_digits, int formula);
// Series constants, base_pows and the constant factor set of the formula for
// n terms (the factor set is released with facset_clear(&bs_G_const), the
// powers with bs_free_powers).
void bs_series_begin(int64_t n);
// The whole run; returns when done.
void pi_run(PiState *st);

// The result file (pi_cfg.output_file, nothing when null).  Every problem
// ends the run by mp_fail with the run's working files removed.
// Before the computation: the output path is not a directory, a file can be
// created beside it, and a bin result is on the disk directory's file system.
void pi_output_check();
// Writes y as text (base 10 or 16) into "<output>.<pid>.tmp", syncs it and
// renames it to the output name; prints "Writing result to '%s'".
void pi_output_text(mp_float *y, int base);
// Saves y (moving it to disk if needed) and renames its file to the output
// name; y is left an empty number that no longer owns the file.
void pi_output_bin(mp_float *y);
// The binary number to convert for the digits format: x with one more low
// zero limb, which makes the conversion's exact digits reach at least 19
// beyond those asked for (the guard that decides the truncation).  x itself
// is extended when it is in RAM and no checkpoint names it; otherwise the
// extended copy is made in spare (an empty record), which the caller clears.
mp_float *pi_output_digits_source(mp_float *x, mp_float *spare);
// Writes "3." and the first n_digits fraction digits of the converted pi y
// and a newline, under a temporary name synced and renamed like the text
// result; prints "Writing result to '%s'".  The digits are pi's truncated:
// the exact guard digits of y after them must not be all 9s or all 0s (if
// they are, the run ends with one line asking for more digits).
void pi_output_digits(mp_float *y, int64_t n_digits);
// Runs the stages from st->pi_state on; 1 when this process computed one task
// of a split computation, else 0.
int pi_steps(PiState *st, int64_t prec);

// ---------------------------------------------------------------------------
// Checks of the result
// ---------------------------------------------------------------------------
// Each failure is one line "computed wrong: ..." on stderr and status 1 (the
// output file is not written).

// The root Q of the binary splitting is not zero.
void pi_check_series_root(mp_int *Q);
// The denominator of pi (P of stage 1) is not zero.
void pi_check_denominator(mp_float *D);
// The binary result begins 3.243F6A8885A308D3 (3 in the top limb, expn 1).
void pi_check_binary_start(mp_float *x);
// The base-10^19 result begins 3.1415926535897932384.
void pi_check_decimal_start(mp_float *y);

// The BBP check (-V): hex digits d+1 .. d+32 of the binary result, taken from
// its limbs PI_BBP_GUARD_LIMBS + 1 and PI_BBP_GUARD_LIMBS (the limbs below
// are left as guard: the last ones of a result are not exact), are compared
// with the sum of the Bailey-Borwein-Plouffe formula, within that sum's
// error bound.  An error anywhere before the final multiplication spreads
// to every later digit of the result, so it shows there.
constexpr int64_t PI_BBP_GUARD_LIMBS = 4;
// d for a result of len limbs, or -1 when it is too short for the check.
int64_t pi_bbp_position(int64_t len);
// With pi_cfg.bbp_check: reads the two limbs of x and starts the sum on
// threads - 1 jobs of the pool, so that it runs beside the base conversion.
void pi_bbp_begin(mp_float *x);
// Sums the rest on this thread, waits for the jobs, compares, and prints
// "BBP check: hex digits ... agree (...)".  Nothing without a begun check.
void pi_bbp_end();

// Test hook: called, when set, with the binary result (base 16) before it is
// checked and with the base-10 result (base 10) before its check.  Tests
// damage a limb to see the checks fire.  Null in normal runs.
typedef void (*pi_result_hook_fn)(mp_float *r, int base);
extern pi_result_hook_fn pi_result_fault_hook;

// ---------------------------------------------------------------------------
// Checkpoints
// ---------------------------------------------------------------------------
// A checkpoint is a text file "state" of the disk directory that records the
// state record and names the files of its numbers and factor sets.  It is
// written after every disk merge and every stage when a disk is in use;
// each one is closed and synced before the previous one is deleted.

// The record whose machine takes checkpoints at its disk merges (set by
// pi_init and the loaders); worker machines never do.
extern PiState *pi_run_state;
// Set by split: checkpoints are kept and not remembered as the current one.
extern int keep_old_states;
// Test hook: when positive, the process sends itself pi_kill_signal
// (SIGKILL unless set) right after the checkpoint that brings this count
// down to 0 has been completed.
extern int pi_kill_after_saves;
extern int pi_kill_signal;
// Test hook: with pi_kill_after_saves, the signal comes after the new
// checkpoint is complete but before the older one is deleted.
extern int pi_kill_keeps_old;

// Writes a checkpoint of st (nothing without disk use).  Stage 0: the machine,
// with repl standing in place of entries idx and idx + 1 when idx >= 0 (repl
// null and idx -1 otherwise); stages 1..3: P (stage 1 only) and Q.  The
// numbers and factor sets named are moved into their own files and stay
// there.  Returns the path written (valid until the next checkpoint).
const char *pi_save_state(PiState *st, BsEntry *repl, int idx, mp_float *P, mp_float *Q);
// Forgets the names of the newest checkpoint's files (kept so that the next
// checkpoint can hand the ones it no longer names back to the cleanup).
void pi_forget_kept_files();
// While a checkpoint is current, a failure of the run prints after its line
// "Resume with: vexa -p DIR -o OUT restart CHECKPOINT" for it (null: no
// more).
void pi_note_checkpoint(const char *path);
// Loads a checkpoint into st (cleared first) and sets pi_n_digits and
// pi_formula; the files it names are adopted.  A file that does not describe
// a valid state of the run ends the process with one line and status 1.
void pi_load_state(PiState *st, const char *path);
// "Loading state", pi_load_state, then the current checkpoint, the start time
// and the byte counters as the file says.
void pi_restart(PiState *st, const char *path);
// The tasks of a split computation: one checkpoint per task; ends the
// process on a bad request (status 1).
void pi_split(int64_t n_digits, int formula, long task_count);
// Loads the finished task files (in task order) into st and pushes the merge
// frames above them; ends the process with status 1 when they are not the
// finished tasks of one computation.
void pi_restart_merge(PiState *st, char **files, int count);
