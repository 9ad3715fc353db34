// tables: disk transfers, number tables in RAM or on disk, chunked table
// arithmetic, the I/O thread and table streams.  Built on limbs and base.
#pragma once

#include "limbs/limbs.h"

// ---------------------------------------------------------------------------
// Disk transfers
// ---------------------------------------------------------------------------
// Positional transfers that complete partial transfers (EINTR/EAGAIN retried).
int64_t mp_pread_all(int fd, void *buf, int64_t n, int64_t offset);   // bytes or -1
int64_t mp_pwrite_all(int fd, const void *buf, int64_t n, int64_t offset); // n or -1
// Raw-aware transfers counted in mp_disk_read / mp_disk_written.  With
// mp_cfg.raw_io any offset, length and address is made to conform to O_DIRECT
// (partial blocks go through a per-thread bounce block); a raw step that
// fails ends the run (mp_fail_fd), so a raw transfer returns n.  A write
// never changes buf, so other threads may read it meanwhile.  Plain
// mp_pread returns the bytes read (short at end of file, -1 on error) and
// counts them; plain mp_pwrite counts n and returns n or -1.
int64_t mp_pread(int fd, void *buf, int64_t n, int64_t offset);
int64_t mp_pwrite(int fd, const void *buf, int64_t n, int64_t offset);

// ---------------------------------------------------------------------------
// Number tables in RAM or on disk
// ---------------------------------------------------------------------------

constexpr int MP_INLINE_LIMBS = 4;
constexpr int64_t MP_FILE_HEADER_SIZE = 56;     // bytes of the written header
constexpr int64_t MP_FILE_DATA_OFFSET = 4096;   // limbs start here
constexpr int MP_KIND_INT = 1;
constexpr int MP_KIND_FLOAT = 2;

// Where a resized table may live: where its length puts it (a RAM table
// reaching the disk threshold goes to disk), or in RAM whatever its length.
enum mp_place { MP_PLACE_ANY = 0, MP_PLACE_RAM = 1 };
// What a handle does with a table.
enum mp_access { MP_ACCESS_READ = 0, MP_ACCESS_WRITE = 1 };

// A table owns its limbs or its file, and limbs may point into the record
// itself: it cannot be copied.  Move it with mpt_take or mpt_swap.
struct mp_table {
  mp_table() = default;
  mp_table(const mp_table &) = delete;
  mp_table &operator=(const mp_table &) = delete;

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
// On disk when n >= mp_cfg.disk_threshold, else in RAM.
void mpt_new(mp_table *t, int64_t n);
// n > 3: a heap block of exactly n limbs (tag "mpt"), else inline storage.
void mpt_new_ram(mp_table *t, int64_t n);
// A new file in the disk directory, capacity n rounded up to 512 limbs,
// reserved in full; the disk row counts 8 bytes per reserved limb.
void mpt_new_disk(mp_table *t, int64_t n);
// The same with the given file name (null: a generated one), which becomes
// a working file of the run.  Returns 0; failing to create or size the
// file ends the run (mp_fail).
int mpt_new_disk_filename(mp_table *t, int64_t n, const char *name);
// len = n keeping the low min(len, n) limbs; limbs above the old len are
// undefined.  With MP_PLACE_ANY a RAM table growing to mp_cfg.disk_threshold
// or more goes to disk; MP_PLACE_RAM keeps it in RAM and brings a disk table
// into RAM (its file is deleted), also when n = len.  Small shrinks keep the storage; a heap
// table shrunk to 4 limbs or fewer returns to inline storage.
void mpt_resize(mp_table *t, int64_t n, mp_place place);
// Resize on disk (a RAM table is moved to disk first).
void mpt_resize_disk(mp_table *t, int64_t n);
// Moves a RAM table into a new file, same value; a disk table is unchanged.
void mpt_to_disk(mp_table *t);
// mpt_to_disk when in RAM and len >= mp_cfg.disk_threshold.
void mpt_spill(mp_table *t);
// Frees the limbs, or deletes the file (dropping it from the working files)
// and un-counts it; the record is left all zero (clearing it again does
// nothing).
void mpt_clear(mp_table *t);
// Moves src's record into dst (dst's old storage is not released), re-pointing
// inline storage; src is left all zero.
void mpt_take(mp_table *dst, mp_table *src);
// dst becomes a second record of src's storage (inline limbs copied and
// re-pointed; dst's old storage is not released): only one of the two may
// be cleared.  The table fields only.
void mpt_copy_record(mp_table *dst, const mp_table *src);
// Exchanges two records, re-pointing inline storage.
void mpt_swap(mp_table *a, mp_table *b);

// True when the two ranges are one operand: their product is a square.
inline bool mpt_is_square(const mp_table *a, int64_t ai, int64_t na,
                          const mp_table *b, int64_t bi, int64_t nb) {
  return a == b && ai == bi && na == nb;
}
// Releases an operand a product was allowed to consume: its limbs are freed,
// or its file deleted rather than keeping reserved space.
void mpt_release_operand(mp_table *t);

// Binds a handle; a disk table gets its own descriptor (O_DIRECT with raw
// I/O), so several handles may read one table.  Failing to open ends the
// run (mp_fail).
void mpt_open(mp_handle *h, mp_table *t, mp_access access);
void mpt_close(mp_handle *h);
// buf = limbs [i, i+n) / limbs [i, i+n) = buf; ranges lie within the table's
// capacity.  A failed or short disk transfer ends the run (mp_fail).  A
// write only reads buf.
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

// Makes path usable as the disk directory before anything is computed:
// creates every directory along it and checks that it is a directory in
// which files can be created (by creating and removing one).  Every problem,
// including a path longer than MP_DISK_PATH_MAX, ends the run by mp_fail.
void mp_disk_dir_prepare(const char *path);
// Sets the disk directory and budget of the installed settings (size 0: no
// disk use) and creates every directory along the path; the derived limits
// are left as they are.  For tools and tests: a run gives its directory in
// the settings record it installs.
void mp_set_disk(const char *path, int64_t size);
// New accounted (tag "mpx") name "%s/%d-%s%d" in the disk directory, already
// registered as a working file (mp_workfile_add).
char *mp_new_filename(const char *prefix);
// fsync of the file at path; a failure (open, sync or close) ends the run.
void mp_file_sync(const char *path);
// fsync of the directory that holds path, so that a name just created,
// renamed or removed there survives a crash; a failure ends the run.
void mp_dir_sync_of(const char *path);
// The caller fills header bytes 24..55; this fills 0..23, moves the table to
// disk if needed and writes the header (failure ends the run).
void mpt_update_disk(mp_table *t, uint8_t *header);
// The number's own fields of a header, offsets 24..55: the kind
// (MP_KIND_INT or MP_KIND_FLOAT), the sign, a reserved zero word and the
// exponent in limbs (0 for integers).  _get reads them back.
void mpt_header_set(uint8_t *header, int64_t kind, int negative, int64_t expn);
void mpt_header_get(const uint8_t *header, int64_t *kind, int *negative,
                    int64_t *expn);
// Adopts an existing number-table file as a disk table: t (overwritten, not
// released) owns the file afterwards and clearing t deletes it.  The 56
// header bytes are returned for the caller's kind/sign/exponent checks.
// An unopenable or unreadable file, a wrong magic, len/size outside
// 0 <= len <= size, or a file length other than 4096 + 8*size rounded up to
// a page ends the run (mp_fail, naming the file).  The file is not a
// working file: a failing run leaves it.  Returns 0.
int mpt_load_disk(mp_table *t, uint8_t *header, const char *path);
// Gives up a table adopted by mpt_load_disk that turned out to hold another
// kind of number: the file stays, the disk row forgets it and the table
// record is left all zero.
void mpt_unload_disk(mp_table *t);
// Renames a disk table's file; -1 (table unchanged, errno set) for a RAM
// table or when the rename fails, else 0.  The file under its new name is
// no longer a working file of the run (mp_workfile_keep).
int mpt_rename(mp_table *t, const char *path);

// Digests of file contents for checkpoints: the number the bytes form
// (little-endian, the last limb zero-padded) modulo 2^61 - 1 and modulo
// 2^64 - 59, and the byte count.  Any change within 61 consecutive bits, and
// limbs moved to other places, change it.  Bytes may be added in pieces of
// any size; the text is the same for every cut.
struct mp_digest {
  mp_limb r61, rq;     // residues so far
  mp_limb w61, wq;     // weight of the next whole limb
  int64_t bytes;
  uint8_t pend[8];     // bytes of a limb not yet complete
  int npend;
};
constexpr int MP_DIGEST_TEXT = 33;   // 32 hex digits and the NUL
void mp_digest_init(mp_digest *d);
void mp_digest_add(mp_digest *d, const void *p, int64_t n);
// Adds n bytes of fd from offset (plain reads, counted in mp_disk_read);
// 0, or -1 with errno (0 when the file ends first).
int mp_digest_add_file(mp_digest *d, int fd, int64_t offset, int64_t n);
// The 32 hex digits of what was added so far.
void mp_digest_text(const mp_digest *d, char text[MP_DIGEST_TEXT]);
// The digest of a number-table file: its 56 header bytes, then its limbs in
// use (len from the header; none when len does not fit the file), and the
// file's length.  0, or -1 with errno when the file cannot be read.
int mpt_file_digest(const char *path, char text[MP_DIGEST_TEXT], int64_t *file_len);

// ---------------------------------------------------------------------------
// Table arithmetic (ranges of tables in RAM or on disk, chunked)
// ---------------------------------------------------------------------------

// Product flags.
constexpr unsigned MP_MUL_CONSUME_A = 1;
constexpr unsigned MP_MUL_CONSUME_B = 2;
constexpr unsigned MP_MUL_DISK = 4;
constexpr unsigned MP_MUL_IN_RAM = 8;

// What a transform product computes: the plain product, or the product
// wrapped modulo B^m - 1 (cyclic) or B^m + 1 (negacyclic).  The transform
// units take this in place of the (neg, mod) pair: full is mod = 0, cyclic
// is mod = 1 with neg = 0, negacyclic is mod = 1 with neg = 1.
enum mp_mul_kind { MP_MUL_FULL = 0, MP_MUL_CYCLIC = 1, MP_MUL_NEGACYCLIC = 2 };
inline int mp_mul_kind_mod(mp_mul_kind k) { return k != MP_MUL_FULL; }
inline int mp_mul_kind_neg(mp_mul_kind k) { return k == MP_MUL_NEGACYCLIC; }
// What a transform product found when it checked itself: a wrapped product
// checks its convolution at a random point; plain products are left to the
// product front end, which checks every result.
enum mp_mul_verdict { MP_MUL_UNCHECKED = 0, MP_MUL_PASSED, MP_MUL_FAILED };
// Whether a product's operands are one range: a square transforms once.
enum mp_operands { MP_OPERANDS_TWO = 0, MP_OPERANDS_SQUARE = 1 };
// Where a transform keeps its data.
enum mp_store { MP_STORE_RAM = 0, MP_STORE_DISK = 1 };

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
// r becomes the residues of r*B^n + t[i..i+n), in one pass.
void mpt_mod_residues(mp_table *t, int64_t i, int64_t n, mp_residues *r);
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
// q[qi..qi+an-bn+1) = a div b, r[ri..ri+bn) = a mod b; -1 when memory does
// not allow the division (q and r untouched).
int mpt_divrem(mp_table *q, int64_t qi, mp_table *r, int64_t ri, mp_table *a,
               int64_t ai, int64_t an, mp_table *b, int64_t bi, int64_t bn);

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
// until mpt_io_wait returns.  A failed or short transfer ends the run
// (mp_fail_fd); an unknown op is a broken invariant.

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
