// mplib: the multi-precision number library of vexa.
//
// Limbs are unsigned 64-bit digits of base B = 2^64, least significant first.
// Lengths and indexes are signed 64-bit.  A length below 1 is an empty operand.
// Every heap block goes through the accounted allocator with a purpose tag.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

typedef uint64_t mp_limb;

// ---------------------------------------------------------------------------
// Fatal errors and invariants
// ---------------------------------------------------------------------------

// Prints "unit:line:func: " followed by the formatted detail on stderr, then
// aborts.  The detail carries its own newline.
[[noreturn]] void mp_fatal_at(const char *unit, int line, const char *func,
                              const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Each translation unit defines VX_UNIT (the unit's name) before using these.
#define VX_FATAL(...) mp_fatal_at(VX_UNIT, __LINE__, __func__, __VA_ARGS__)
// Invariants hold in every build: a failure names the broken promise.
#define VX_ASSERT(expr)                                                        \
  ((expr) ? (void)0                                                            \
          : mp_fatal_at(VX_UNIT, __LINE__, __func__,                           \
                        "Assertion `%s' failed.\n", #expr))
// For checks inside inner loops, compiled only into debug builds.
#ifdef NDEBUG
#define VX_DASSERT(expr) ((void)0)
#else
#define VX_DASSERT(expr) VX_ASSERT(expr)
#endif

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

// The allocator does not enforce the budget; it only counts.  A null result
// counts nothing.  mp_free must name the tag used at allocation.
void *mp_malloc(int64_t size, int tag);
void *mp_mallocz(int64_t size, int tag);
void *mp_malloc_aligned(int64_t size, int tag);   // 4096-byte aligned
void *mp_realloc(void *p, int64_t size, int tag);
void mp_free(void *p, int tag);
char *mp_strdup(const char *s, int tag);

// max(mp_mem_limit - total cur, 1 MiB): the one measure of free RAM that
// every method choice consults.
int64_t mp_get_free_memory();
void mp_reset_local_max();
void mp_print_mem_stats();

// Derives the library settings from the RAM budget (negative: unlimited).
void mp_init(int64_t mem);

// Process-wide settings.  Written by mp_init and the driver's start-up (and
// by tests), read-only afterwards.
extern int64_t mp_mem_limit;       // bytes
extern int64_t mp_io_buf_size;     // bytes of one streaming buffer
extern int64_t mp_io_chunk;        // the same in limbs
extern int64_t mp_disk_size;       // bytes; 0 = no disk
extern int64_t mp_disk_threshold;  // limbs: tables this long go to disk
extern int64_t mp_stats_unit;      // divisor of the statistics table
extern int mp_raw_io;              // open table files with O_DIRECT
extern std::atomic<uint64_t> mp_disk_read;
extern std::atomic<uint64_t> mp_disk_written;

// Algorithm crossovers (limbs), tunable process-wide.
constexpr int64_t MP_KARATSUBA_THRESHOLD_DEFAULT = 24;
constexpr int64_t MP_FFT_THRESHOLD_DEFAULT = 75;
constexpr int64_t MP_SHORT_PRODUCT_THRESHOLD_DEFAULT = 75;
constexpr int64_t MP_NEWTON_DIV_THRESHOLD_DEFAULT = 200;
constexpr int64_t MP_EXACT_DIV_THRESHOLD_DEFAULT = 430;
extern int64_t mp_karatsuba_threshold;
extern int64_t mp_fft_threshold;
extern int64_t mp_short_product_threshold;
extern int64_t mp_newton_div_threshold;
extern int64_t mp_exact_div_threshold;

// Number of pool workers one transform product divides its steps among.
int fft_get_nb_threads();
void fft_set_nb_threads(int n);

// Progress reporting: the driver installs a hook that formats the message.
typedef void (*mp_status_hook_fn)(const char *fmt, va_list ap);
void mp_set_status_hook(mp_status_hook_fn fn);
void mp_status(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// ---------------------------------------------------------------------------
// Limb primitives on arrays in RAM
// ---------------------------------------------------------------------------
// Unless stated otherwise r may equal the first operand but must not overlap
// any operand at another offset.  Carries and borrows are 0 or 1.

// r[0..n) = a + b + carry; returns the carry out.  r may be a or b.
mp_limb mp_add(mp_limb *r, const mp_limb *a, const mp_limb *b, int64_t n,
               mp_limb carry);
// r[0..n) = a - b - borrow; returns the borrow out.  r may be a or b.
mp_limb mp_sub(mp_limb *r, const mp_limb *a, const mp_limb *b, int64_t n,
               mp_limb borrow);
// r[0..n) += v in place, stopping once the carry is 0; returns the carry out
// of limb n-1.  n < 1 returns v.
mp_limb mp_add_ui(mp_limb *r, mp_limb v, int64_t n);
mp_limb mp_sub_ui(mp_limb *r, mp_limb v, int64_t n);
// r[0..n) = low part of a*b + c; returns the limb above.
mp_limb mp_mul1(mp_limb *r, const mp_limb *a, int64_t n, mp_limb b, mp_limb c);
// r[0..n) += a*b; returns the carry limb.
mp_limb mp_addmul1(mp_limb *r, const mp_limb *a, int64_t n, mp_limb b);
// r[0..n) -= a*b; returns the borrow limb (to subtract from r[n]).
mp_limb mp_submul1(mp_limb *r, const mp_limb *a, int64_t n, mp_limb b);
// r[0..na+nb) = a*b by rows; returns the top limb.  r overlaps neither.
mp_limb mp_mul_basecase(mp_limb *r, const mp_limb *a, int64_t na,
                        const mp_limb *b, int64_t nb);
// Shift by s in 1..63.  mp_shl returns the bits shifted out of the top (low
// s bits); c enters at the bottom.  mp_shr runs from the top, c plays the
// limb above a[n-1], returns the bits shifted out of the bottom in the top
// bits.  r may be a.
mp_limb mp_shl(mp_limb *r, const mp_limb *a, int64_t n, int s, mp_limb c);
mp_limb mp_shr(mp_limb *r, const mp_limb *a, int64_t n, int s, mp_limb c);
// q = (r*B^n + a) div d, returns the remainder.  Needs r < d, d != 0.
mp_limb mp_div1(mp_limb *q, const mp_limb *a, int64_t n, mp_limb d, mp_limb r);
// (r*B^n + a) mod d.
mp_limb mp_mod1(const mp_limb *a, int64_t n, mp_limb d, mp_limb r);
// a holds radix-base digits (each < base): (r*base^n + a) mod b.
// Needs r < b < base.
mp_limb mp_rem1_base(const mp_limb *a, int64_t n, mp_limb b, mp_limb r,
                     mp_limb base);
// Exact division by an odd d from the bottom; returns the final carry
// (0 when d divides c + a exactly).
mp_limb mp_divexact1(mp_limb *q, const mp_limb *a, int64_t n, mp_limb d,
                     mp_limb c);
// q[0..n) = a / d (mod B^n) for d[0] odd; destroys a[0..n).  q may be a.
void mp_divexact(mp_limb *q, mp_limb *a, int64_t n, const mp_limb *d,
                 int64_t dn);
// d^-1 mod 2^64 for odd d.
mp_limb mp_inv_odd(mp_limb d);
// Compares from the top: 1, -1 or 0; *idx = highest differing index or -1.
int mp_cmp(const mp_limb *a, const mp_limb *b, int64_t n, int64_t *idx);
int64_t mp_find_first_ne(const mp_limb *a, int64_t n, mp_limb v);
int64_t mp_find_last_ne(const mp_limb *a, int64_t n, mp_limb v);
// r[0..na) = |a - b|, needs na >= nb; returns 1 when b > a.
int mp_sub_abs(mp_limb *r, const mp_limb *a, int64_t na, const mp_limb *b,
               int64_t nb);
// In place: a <- a + b + *ca, b <- a - b - *cb (old values); the carry and
// the borrow are passed on for consecutive calls over a long operand.
void mp_butterfly(mp_limb *a, mp_limb *b, int64_t n, mp_limb *ca, mp_limb *cb);
// floor(sqrt(x)) through double precision.
uint64_t mp_isqrt(uint64_t x);

// r[0..2n) = a*b for n-limb operands; r overlaps neither.
void mp_mul_karatsuba(mp_limb *r, const mp_limb *a, const mp_limb *b,
                      int64_t n);
// r[0..na+nb) = a*b; needs nb <= na; r overlaps neither.
void mp_mul(mp_limb *r, const mp_limb *a, int64_t na, const mp_limb *b,
            int64_t nb);
// q[0..na-nb+1) = a div b, r[0..nb) = a mod b.  Needs na >= nb and
// b[nb-1] != 0; a is not modified; q and r overlap nothing.
void mp_div(mp_limb *q, mp_limb *r, const mp_limb *a, int64_t na,
            const mp_limb *b, int64_t nb);

// ---------------------------------------------------------------------------
// Disk transfers
// ---------------------------------------------------------------------------
// Positional transfers that complete partial transfers (EINTR/EAGAIN retried).
int64_t mp_pread_all(int fd, void *buf, int64_t n, int64_t offset);   // bytes or -1
int64_t mp_pwrite_all(int fd, const void *buf, int64_t n, int64_t offset); // n or -1
// Raw-aware transfers counted in mp_disk_read / mp_disk_written.  With
// mp_raw_io any offset, length and address is made to conform to O_DIRECT
// (partial blocks go through a per-thread bounce block); a raw step that
// fails is fatal, so a raw transfer returns n.  A raw write rearranges buf
// during the call and restores it before returning: nobody may read buf
// meanwhile.  Plain mp_pread returns the bytes read (short at end of file,
// -1 on error) and counts them; plain mp_pwrite counts n and returns n or -1.
int64_t mp_pread(int fd, void *buf, int64_t n, int64_t offset);
int64_t mp_pwrite(int fd, void *buf, int64_t n, int64_t offset);

// ---------------------------------------------------------------------------
// Number tables in RAM or on disk
// ---------------------------------------------------------------------------

constexpr int MP_INLINE_LIMBS = 4;
constexpr int64_t MP_FILE_HEADER_SIZE = 56;     // bytes of the written header
constexpr int64_t MP_FILE_DATA_OFFSET = 4096;   // limbs start here
constexpr int MP_KIND_INT = 1;
constexpr int MP_KIND_FLOAT = 2;

struct mp_table {
  mp_limb *limbs;      // null exactly when the table is on disk
  int64_t len;         // limbs in use
  int64_t size;        // limbs reserved (a multiple of 512 on disk)
  char *filename;      // disk file (tag "mpx"), null in RAM
  mp_limb inline_limbs[MP_INLINE_LIMBS];
};

struct mp_handle {
  mp_table *tab;
  int fd;              // -1 for RAM tables
};

inline bool mpt_on_disk(const mp_table *t) { return t->limbs == nullptr; }

// The creators overwrite the whole mp_table record without releasing what it
// held: give them a fresh or cleared record.  They set len = n with the
// limbs undefined.  Only the mp_table part is touched (the sign and exponent
// of the integer and float records are their initialisers' business).
// Empty RAM table: len 0, inline storage of 4 limbs.
void mpt_init(mp_table *t);
// On disk when n >= mp_disk_threshold, else in RAM.
void mpt_new(mp_table *t, int64_t n);
// n > 3: a heap block of exactly n limbs (tag "mpt"), else inline storage.
void mpt_new_ram(mp_table *t, int64_t n);
// A new file in the disk directory, capacity n rounded up to 512 limbs,
// reserved in full; the disk row counts 8 bytes per reserved limb.
void mpt_new_disk(mp_table *t, int64_t n);
// The same with the given file name (null: a generated one).  Returns -1
// when no name could be made; failing to create or size the file is fatal.
int mpt_new_disk_filename(mp_table *t, int64_t n, const char *name);
// len = n keeping the low min(len, n) limbs; limbs above the old len are
// undefined.  A RAM table growing to mp_disk_threshold or more goes to disk
// unless force_ram; force_ram = 1 brings a disk table into RAM (its file is
// deleted), also when n = len.  Small shrinks keep the storage; a heap
// table shrunk to 4 limbs or fewer returns to inline storage.
void mpt_resize(mp_table *t, int64_t n, int force_ram);
// Resize on disk (a RAM table is moved to disk first).
void mpt_resize_disk(mp_table *t, int64_t n);
// Moves a RAM table into a new file, same value; a disk table is unchanged.
void mpt_to_disk(mp_table *t);
// mpt_to_disk when in RAM and len >= mp_disk_threshold.
void mpt_spill(mp_table *t);
// Frees the limbs, or deletes the file and un-counts it; the record is left
// all zero (clearing it again does nothing).
void mpt_clear(mp_table *t);
// Moves src's record into dst (dst's old storage is not released), re-pointing
// inline storage; src is left all zero.
void mpt_take(mp_table *dst, mp_table *src);
// Exchanges two records, re-pointing inline storage.
void mpt_swap(mp_table *a, mp_table *b);

// Binds a handle; a disk table gets its own descriptor (O_DIRECT with raw
// I/O), so several handles may read one table.  Failing to open is fatal.
void mpt_open(mp_handle *h, mp_table *t, int write);
void mpt_close(mp_handle *h);
// buf = limbs [i, i+n) / limbs [i, i+n) = buf; ranges lie within the table's
// capacity.  A short disk transfer is fatal.  With raw I/O an unaligned buf
// is rearranged during a write and restored.
void mpt_read(mp_handle *h, mp_limb *buf, int64_t i, int64_t n);
void mpt_write(mp_handle *h, const mp_limb *buf, int64_t i, int64_t n);
// One limb (a disk table opens and closes a handle for it).
mp_limb mpt_get(mp_table *t, int64_t i);
void mpt_set(mp_table *t, int64_t i, mp_limb v);
// r[ri..ri+n) = a[ai..ai+n); overlapping ranges of one table are handled.
// A disk destination goes through one buffer of at most an I/O chunk.
void mpt_copy(mp_table *r, int64_t ri, mp_table *a, int64_t ai, int64_t n);
// Limbs [i, i+n) = 0.
void mpt_zero(mp_table *t, int64_t i, int64_t n);
// Lowers len past zero top limbs (to 0 for zero).  On disk it looks at 512
// limbs first and at whole I/O chunks after that.
void mpt_normalize(mp_table *t);

// Stores the disk directory and creates every directory along it; size 0
// means no disk use.
void mp_set_disk(const char *path, int64_t size);
extern char mp_disk_path[1024];
// New accounted (tag "mpx") name "%s/%d-%s%d" in the disk directory.
char *mp_new_filename(const char *prefix);
// The caller fills header bytes 24..55; this fills 0..23, moves the table to
// disk if needed and writes the header (failure is fatal).
void mpt_update_disk(mp_table *t, uint8_t *header);
// Adopts an existing number-table file as a disk table: t (overwritten, not
// released) owns the file afterwards and clearing t deletes it.  The 56
// header bytes are returned for the caller's kind/sign/exponent checks.
// An unopenable or unreadable file, a wrong magic, len/size outside
// 0 <= len <= size, or a file length other than 4096 + 8*size rounded up to
// a page is fatal.  Returns 0.
int mpt_load_disk(mp_table *t, uint8_t *header, const char *path);
// Renames a disk table's file; -1 (table unchanged) for a RAM table or when
// the rename fails, else 0.
int mpt_rename(mp_table *t, const char *path);

// ---------------------------------------------------------------------------
// Table arithmetic (ranges of tables in RAM or on disk, chunked)
// ---------------------------------------------------------------------------

// Product flags.
constexpr unsigned MP_MUL_CONSUME_A = 1;
constexpr unsigned MP_MUL_CONSUME_B = 2;
constexpr unsigned MP_MUL_DISK = 4;
constexpr unsigned MP_MUL_IN_RAM = 8;

// The chunked operations below take ranges (table, start, n limbs) that
// already lie within their tables' len.  With every table in RAM the limb
// primitive runs on the limbs; otherwise the range is walked in chunks of at
// most an I/O chunk through aligned "io_buf" buffers, one per disk operand.
// The result range may be the operand range itself (same table and start);
// other overlaps within one table are allowed only where stated.

// r[ri..ri+n) = a + b + carry; returns the carry out.
mp_limb mpt_add(mp_table *r, int64_t ri, mp_table *a, int64_t ai, mp_table *b,
                int64_t bi, int64_t n, mp_limb carry);
// r[ri..ri+n) = a - b - borrow; returns the borrow out.
mp_limb mpt_sub(mp_table *r, int64_t ri, mp_table *a, int64_t ai, mp_table *b,
                int64_t bi, int64_t n, mp_limb borrow);
// t[i..i+n) += v / -= v, stopping at the first chunk (512 limbs, then I/O
// chunks) after which the carry is gone; returns the carry/borrow out.
mp_limb mpt_add_ui(mp_table *t, int64_t i, mp_limb v, int64_t n);
mp_limb mpt_sub_ui(mp_table *t, int64_t i, mp_limb v, int64_t n);
// r[ri..ri+n) = (a << s) | carry, s in 1..63, bottom-up; returns the bits
// shifted out.  Within one table needs ri <= ai (asserted).
mp_limb mpt_shl(mp_table *r, int64_t ri, mp_table *a, int64_t ai, int64_t n,
                int s, mp_limb carry);
// r[ri..ri+n) = low part of a*v and r[ri+n] = the limb above (so r needs
// n+1 limbs).  Within one table needs ri <= ai (asserted).
void mpt_mul1(mp_table *r, int64_t ri, mp_table *a, int64_t ai, int64_t n,
              mp_limb v);
// q[qi..qi+n) = (rem*B^n + a) div d from the top chunk down; returns the
// remainder.  Needs rem < d.
mp_limb mpt_div1(mp_table *q, int64_t qi, mp_table *a, int64_t ai, int64_t n,
                 mp_limb d, mp_limb rem);
// (rem*B^n + t[i..i+n)) mod d, read only.
mp_limb mpt_mod1(mp_table *t, int64_t i, int64_t n, mp_limb d, mp_limb rem);
// mp_rem1_base over the range (radix-base digits), read only.
mp_limb mpt_rem1_base(mp_table *t, int64_t i, int64_t n, mp_limb b,
                      mp_limb rem, mp_limb base);
// Compares two n-limb ranges from the top (512 limbs first, then I/O
// chunks, stopping at the first difference): 1, -1 or 0, *idx = highest
// differing index relative to the range starts, -1 when equal.
int mpt_cmp_limbs(mp_table *a, int64_t ai, mp_table *b, int64_t bi, int64_t n,
                  int64_t *idx);
// Compares normalised tables: the longer is larger.
int mpt_cmp(mp_table *a, mp_table *b);
// In place over both ranges: a <- a + b + *ca, b <- a - b - *cb (old
// values); *ca and *cb receive the carry and the borrow out.
void mpt_butterfly(mp_table *a, int64_t ai, mp_table *b, int64_t bi, int64_t n,
                   mp_limb *ca, mp_limb *cb);
// r = a*b, r resized to an+bn limbs (the whole table, from index 0).  Needs
// bn <= an, r distinct from a and b.  Flags MP_MUL_*: an operand marked
// consumable may be emptied (resized to 0) once read; MP_MUL_IN_RAM keeps
// the product in RAM.  bn below mp_fft_threshold: direct limb product.
void mpt_mul(mp_table *r, mp_table *a, int64_t ai, int64_t an, mp_table *b,
             int64_t bi, int64_t bn, unsigned flags);
// mpt_mul with an operand on disk: loads the operands into RAM when the
// memory estimate allows, else streams a against a short b held in RAM, else
// leaves the product to the disk transform.  Same contract as mpt_mul.
void mpt_mul_disk(mp_table *r, mp_table *a, int64_t ai, int64_t an,
                  mp_table *b, int64_t bi, int64_t bn, unsigned flags);
// r = a*b with b (copied into RAM when on disk) multiplied by consecutive
// chunks of a read through a handle; r is resized to an+bn limbs and may be
// on disk.  Needs bn <= an.  Consumes b when flag 2 is set; a is only read.
void mpt_mul_small_b_disk(mp_table *r, mp_table *a, int64_t ai, int64_t an,
                          mp_table *b, int64_t bi, int64_t bn, unsigned flags);
// q[qi..qi+an-bn+1) = a div b, r[ri..ri+bn) = a mod b; -1 when memory does
// not allow the division (q and r untouched).
int mpt_divrem(mp_table *q, int64_t qi, mp_table *r, int64_t ri, mp_table *a,
               int64_t ai, int64_t an, mp_table *b, int64_t bi, int64_t bn);

// ---------------------------------------------------------------------------
// Big integers: a table plus a sign, canonical (top limb nonzero, zero has
// sign 0).  Results may alias operands unless stated.
// ---------------------------------------------------------------------------

struct mp_int : mp_table {
  int32_t negative;
};

// An empty RAM integer (zero) / release of its limbs or file.
void mpz_init(mp_int *z);
void mpz_clear(mp_int *z);
void mpz_set_ui(mp_int *r, uint64_t v);
void mpz_set_si(mp_int *r, int64_t v);
// r = a (nothing when r is a).
void mpz_set(mp_int *r, mp_int *a);
// Releases r's storage and takes over a's record; a is dead afterwards.
void mpz_move(mp_int *r, mp_int *a);
// r becomes a second record of a's storage (r's own is not released); only
// one of the two may be cleared.
void mpz_copy_record(mp_int *r, const mp_int *a);
void mpz_add(mp_int *r, mp_int *a, mp_int *b);
void mpz_sub(mp_int *r, mp_int *a, mp_int *b);
// r = a*b through mpt_mul; an operand that is also r may be consumed.
void mpz_mul(mp_int *r, mp_int *a, mp_int *b);
// r = a*2^k, k >= 0.
void mpz_mul_2exp(mp_int *r, mp_int *a, int64_t k);
// Truncated division: q = a/b toward zero, r = a - q*b with a's sign.
// q != r; b = 0 aborts.  Falls back to the floating-point path when the
// limb division lacks memory.
void mpz_divrem(mp_int *q, mp_int *r, mp_int *a, mp_int *b);
// The remainder of mpz_divrem.
void mpz_mod(mp_int *r, mp_int *a, mp_int *b);
// mpz_divrem for a, b >= 0 through a floating-point quotient, corrected by
// the remainder.  q != r.
void mpz_divrem_float(mp_int *q, mp_int *r, mp_int *a, mp_int *b);
// q = a/b when b divides a exactly (not checked on the limb paths).  q != b;
// b = 0 aborts.
void mpz_divexact(mp_int *q, mp_int *a, mp_int *b);
// mpz_divexact for a, b >= 0 through a rounded floating-point quotient; a
// failed check of the lowest limb aborts.
void mpz_divexact_float(mp_int *q, mp_int *a, mp_int *b);
struct mp_float;
// Integer part of f: truncated toward zero (truncate = 1) or rounded half
// away from zero by the first fractional bit; 0 when f's exponent is <= 0.
void mpz_set_mpf(mp_int *r, mp_float *f, int truncate);
// Writes the header (kind 1, sign) into z's file, moving z to disk.
void mpz_save(mp_int *z);
// Opens a number-table file as z (which then owns the file).  -1 when the
// file is not an integer: the file stays and z holds no table.
int mpz_load(mp_int *z, const char *path);

// ---------------------------------------------------------------------------
// Big floating-point numbers: value = (-1)^negative * 0.m * B^expn
// ---------------------------------------------------------------------------

constexpr mp_limb MP_CHECK_MODULUS = 0x8765024264769eb1ULL;

struct mp_float : mp_table {
  int64_t expn;
  int32_t negative;
};

// With L = len the value is (-1)^negative * sum limbs[i] * B^(i - L + expn).
// Normal form: top limb nonzero; zero has len 0, expn 0 and sign 0.  A
// precision p (limbs, p >= 1) keeps at most the top p limbs of a result,
// cut toward zero.  Results may be an operand unless stated otherwise.

// An empty RAM number (zero) / release of its limbs or file.
void mpf_init(mp_float *x);
void mpf_clear(mp_float *x);
// r = a (nothing when r is a).
void mpf_set(mp_float *r, mp_float *a);
// Releases r's storage and takes over a's record; a is left empty.
void mpf_move(mp_float *r, mp_float *a);
// r becomes a second record of a's storage (r's own is not released); only
// one of the two may be cleared.
void mpf_copy_record(mp_float *r, const mp_float *a);
// r = the top min(p, z.len) limbs of z, expn = z.len, z's sign.
void mpf_set_mpz(mp_float *r, mp_int *z, int64_t p);
void mpf_set_ui(mp_float *r, uint64_t v);
void mpf_set_si(mp_float *r, int64_t v);
// Drops zero limbs at the top, lowering expn; all zero becomes 0.
void mpf_normalize(mp_float *x);
// Keeps the top n limbs: n < len drops low limbs; n > len moves the limbs
// up by n - len and leaves the new low limbs undefined for the caller.
void mpf_keep_top(mp_float *x, int64_t n);
// r = the fractional part of a with a's sign (0 when expn >= len).
void mpf_frac(mp_float *r, mp_float *a);
// r = a * 2^k for any k, at precision p.
void mpf_mul_2exp(mp_float *r, mp_float *a, int64_t k, int64_t p);
// r = a*b at precision p from the top min(p, len) limbs of each operand.
// check != 0 verifies the product modulo MP_CHECK_MODULUS and aborts with
// "mpf_mul_mod: CHKSUM ERROR: ..." on a mismatch.  An operand that is also
// r may be consumed by the product.
void mpf_mul_mod(mp_float *r, mp_float *a, mp_float *b, int64_t p, int check);
// r = a*v at precision p.
void mpf_mul_si(mp_float *r, mp_float *a, int64_t v, int64_t p);
// r = a + b / a - b at precision p.  Both operands are first cut to the
// result's window (p limbs below the larger exponent's top, p + 1 when the
// exponents differ by one and the magnitudes subtract), then added exactly.
// A zero operand gives the other one uncut.
void mpf_add(mp_float *r, mp_float *a, mp_float *b, int64_t p);
void mpf_sub(mp_float *r, mp_float *a, mp_float *b, int64_t p);
// r = a - b*c at precision p, for a Newton residual whose top n limbs of b*c
// are known to equal a's: b*c is then formed as a wrapped product of about
// p + 2 limbs and kept from p + 1 limbs below its top.  Only the top p limbs
// of b and c are used.  r must differ from a, b and c; b and c have one
// sign.  flags != 0 lets the product consume b's table.
void mpf_sub_mul_mp(mp_float *r, mp_float *a, mp_float *b, mp_float *c,
                    int64_t n, int64_t p, unsigned flags);
// r = a/b at precision p from the top p limbs of b; b = 0 aborts.  Below
// mp_newton_div_threshold limbs (or for divisors of at most 9 limbs) the
// exact quotient of the top p limbs cut; above, a Newton division whose
// last limb may be off by a unit.
void mpf_div(mp_float *r, mp_float *a, mp_float *b, int64_t p);
// r = 1/a at precision p (last limb within a unit); a = 0 aborts.
void mpf_inv(mp_float *r, mp_float *a, int64_t p);
// r = 1/sqrt(v) for v >= 1 at precision p (last limb within a few units).
void mpf_inv_sqrt_ui(mp_float *r, uint64_t v, int64_t p);
// r = a^e at precision p, every product cut; r must not be a.
void mpf_pow_ui(mp_float *r, mp_float *a, uint64_t e, int64_t p);
// Writes the file header (kind 2, sign, expn) into x's table, moving it to
// disk first when it is in RAM; the disk directory must be set.
void mpf_save(mp_float *x);
// Opens a number-table file as x (x's old storage is released); 0, or -1
// when the file is not of kind 2: the file stays and x is an empty number.
int mpf_load(mp_float *x, const char *path);

// ---------------------------------------------------------------------------
// I/O thread and table streams
// ---------------------------------------------------------------------------

enum { MP_IO_READ = 0, MP_IO_WRITE = 1, MP_IO_STOP = 2, MP_IO_COPY = 3 };

struct mp_io_req {
  int32_t op;
  int32_t fd;
  void *buf;
  int64_t size;        // bytes
  int64_t offset;      // bytes
  const void *src;     // copies only
  int32_t done;        // guarded by the queue mutex
  mp_io_req *next;
};

// One background thread (started by the first request) runs the requests
// strictly in queue order, so a read queued after a write to the same place
// returns the written data, and a buffer may be refilled by a read queued
// right after a write from it.  A request's buffer belongs to the I/O thread
// until mpt_io_wait returns.  A short transfer or an unknown op is fatal.

// Queues a request (tag "mpx"): op MP_IO_READ / MP_IO_WRITE of size bytes
// at a byte offset of fd, MP_IO_COPY of size bytes from src to buf, or
// MP_IO_STOP.  Null when no memory.  Every request must be waited for.
mp_io_req *mpt_new_io_req(int op, int fd, void *buf, int64_t size,
                          int64_t offset, const void *src);
// Queues buf = limbs [i, i+n) (a copy for a RAM table); n = 0 gives null.
mp_io_req *mpt_read_async(mp_handle *h, mp_limb *buf, int64_t i, int64_t n);
// Queues limbs [i, i+n) = buf; n = 0 gives null.
mp_io_req *mpt_write_async(mp_handle *h, const mp_limb *buf, int64_t i,
                           int64_t n);
// Blocks until the request is done and frees it; null returns at once.
void mpt_io_wait(mp_io_req *req);

struct mp_stream {
  mp_handle hd;
  mp_limb *buf;
  int64_t buf_size;
  int64_t buf_pos;
  int64_t buf_len;
  int64_t pos;
};

// A stream belongs to one thread.  On a RAM table it works on the limbs
// themselves and allocates nothing; on a disk table it moves the limbs
// through one aligned buffer of min(len, I/O chunk) limbs (tag "io_buf").

// Reads t[0..len) from the bottom up with mpt_stream_get.
void mpt_stream_open_read(mp_stream *s, mp_table *t);
// Loads the next buffer of a disk read stream (asserts that there is one).
void mpt_seq_fill(mp_stream *s);
void mpt_stream_close(mp_stream *s);
// Writes t[0..len) from the top limb down: at most len puts.  The limbs
// reach a disk table only when flushed (a full buffer, or flush / close).
void mpt_stream_open_write_rev(mp_stream *s, mp_table *t);
void mpt_stream_put_rev(mp_stream *s, mp_limb v);
// Writes the limbs put since the last flush just below the part written
// before.
void mpt_stream_flush_rev(mp_stream *s);
void mpt_stream_close_write_rev(mp_stream *s);
// Next limb of a read stream.
inline mp_limb mpt_stream_get(mp_stream *s) {
  if (s->buf_pos >= s->buf_len) mpt_seq_fill(s);
  return s->buf[s->buf_pos++];
}

// ---------------------------------------------------------------------------
// Base conversion and result output
// ---------------------------------------------------------------------------

// A converted number is an mp_float whose limbs are base-b digits (each
// below b) and whose expn counts base-b digits.
constexpr mp_limb MP_BASE10 = 0x8ac7230489e80000ULL;   // 10^19

// One level of a power table: value = base^digits.
struct conv_pow {
  int64_t digits;
  mp_int value;
};

// r = x converted to base b (2 <= b): ceil(64*len(x)/log2(b)) digits,
// normalised, expn in base-b digits, x's sign.  r must not be x; x is not
// modified; r may be or go on disk.  The digits are those of |x| truncated
// except at the bottom: the lowest digit is noise and the one above it may
// be off by a few units (about 2^64 units of the last digit at most).  A
// value lying just above one with a short base-b expansion (a run of zero
// digits, rare except for sparse inputs) may come out with b-1 digits in
// place of the zeros; mpf_base_conv_check detects that.
void mpf_base_conv_output(mp_float *r, mp_float *x, mp_limb b);
// 1 when the top n base-b digits of r equal floor(|x| * b^(n - r->expn))
// modulo MP_CHECK_MODULUS (digits beyond len(r) count as zeros); otherwise
// prints "mpf_base_conv_check: ERROR r=<expected> r1=<actual>" on stdout and
// returns 0.  n < 1 returns 1.  Needs n >= r->expn and b > MP_CHECK_MODULUS
// (the driver's b = 10^19 is).  Neither number is modified.
int mpf_base_conv_check(mp_float *r, mp_float *x, mp_limb b, int64_t n);
// Power table for n >= 1 digits: K = bit length of n levels (stored in
// *count); with n_{K-1} = n and n_{k-1} = n_k / 2, level k holds
// digits = ceil(n_k / 2) and value = base^digits.  base 0 stands for 2^64.
// Release it with mpf_base_pows_free.
conv_pow *mpf_base_pows(int64_t *count, int64_t n, mp_limb base);
void mpf_base_pows_free(conv_pow *tab, int64_t count);
// Text of x on f: base 10 for converted numbers ("0." digits "e%+ld", 19
// digits a limb), base 16 for binary ones ("0x" digits "p%+ld", 16 digits a
// limb); "-" first for a negative x, "0" for zero.  At most n digits (0: all).
// Any other base is fatal.  x may be on disk; it is not modified.
void mpf_print(FILE *f, mp_float *x, int base, int64_t n);
