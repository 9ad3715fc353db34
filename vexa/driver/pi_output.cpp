// The result file: checked before the computation, written under a
// temporary name beside it and renamed into place only once complete, so a
// run that fails never leaves a partial or empty result that looks finished.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pi_internal.h"

// Text results go through stdio in blocks of this many bytes.
constexpr size_t OUTPUT_BUFFER_BYTES = 1 << 20;

// "<output>.<pid>.tmp": in the output's own directory, so the final rename
// stays on one file system.
static char *temp_name(const char *path) {
  size_t n = strlen(path) + 32;
  char *name = (char *)mp_malloc((int64_t)n, MP_TAG_MPX);
  snprintf(name, n, "%s.%d.tmp", path, (int)getpid());
  return name;
}

// Creates the temporary file (registered as a working file first, so that
// every failure removes it).  Errors name the output path: that is the file
// the user knows.
static int create_temp(const char *temp, const char *out) {
  mp_workfile_add(temp);
  int fd = mp_workfile_open(temp, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (fd < 0) mp_fail_errno("create", out, errno);
  return fd;
}

void pi_output_check() {
  const char *out = pi_cfg.output_file;
  if (!out) return;
  struct stat st;
  if (stat(out, &st) == 0 && S_ISDIR(st.st_mode))
    mp_fail_errno("write the result to", out, EISDIR);
  // Creating the temporary file proves that its directory exists and takes
  // new files.
  char *temp = temp_name(out);
  int fd = create_temp(temp, out);
  if (pi_cfg.output_format == PI_FORMAT_BIN) {
    // The bin result is the disk table's own file, given its name by a
    // rename, which cannot cross file systems.
    struct stat tst, dst;
    if (fstat(fd, &tst) != 0) mp_fail_errno("examine", out, errno);
    if (stat(pi_cfg.disk_path, &dst) != 0) mp_fail_errno("examine", pi_cfg.disk_path, errno);
    if (tst.st_dev != dst.st_dev)
      mp_fail("cannot write '%s': a bin result must be on the file system of the disk "
              "directory '%s'",
              out, pi_cfg.disk_path);
  }
  close(fd);
  unlink(temp);
  mp_workfile_drop(temp);
  mp_free(temp, MP_TAG_MPX);
}

// stdio on a descriptor through our own write(2) calls, keeping the error.
struct OutputSink {
  int fd;
  int err;
};

static ssize_t sink_write(void *cookie, const char *buf, size_t n) {
  OutputSink *s = (OutputSink *)cookie;
  size_t done = 0;
  while (done < n) {
    ssize_t r = write(s->fd, buf + done, n - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      s->err = errno;
      return -1;
    }
    if (r == 0) {
      s->err = EIO;
      return -1;
    }
    done += (size_t)r;
  }
  return (ssize_t)n;
}

// A result being written: the temporary file behind a buffered stream.
struct ResultFile {
  char *temp;
  OutputSink sink;
  FILE *f;
  char *buffer;
};

static void result_open(ResultFile *r) {
  const char *out = pi_cfg.output_file;
  printf("Writing result to '%s'\n", out);
  fflush(stdout);
  r->temp = temp_name(out);
  r->sink = OutputSink{create_temp(r->temp, out), 0};
  cookie_io_functions_t io = {nullptr, sink_write, nullptr, nullptr};
  r->f = fopencookie(&r->sink, "w", io);
  if (!r->f) mp_fail_errno("write", out, errno);
  r->buffer = (char *)mp_malloc(OUTPUT_BUFFER_BYTES, MP_TAG_IO_BUF);
  setvbuf(r->f, r->buffer, _IOFBF, OUTPUT_BUFFER_BYTES);
}

static void result_commit(ResultFile *r) {
  const char *out = pi_cfg.output_file;
  if (fflush(r->f) != 0 || ferror(r->f)) mp_fail_errno("write", out, r->sink.err ? r->sink.err : EIO);
  fclose(r->f);
  mp_free(r->buffer, MP_TAG_IO_BUF);
  // The data must be on disk before the name says the result is there.
  if (fsync(r->sink.fd) != 0) mp_fail_errno("write", out, errno);
  if (close(r->sink.fd) != 0) mp_fail_errno("write", out, errno);
  if (rename(r->temp, out) != 0)
    mp_fail("cannot rename '%s' to '%s': %s", r->temp, out, strerror(errno));
  mp_workfile_drop(r->temp);
  mp_dir_sync_of(out);
  mp_free(r->temp, MP_TAG_MPX);
}

void pi_output_text(mp_float *y, int base) {
  ResultFile r;
  result_open(&r);
  mpf_print(r.f, y, base, 0);
  result_commit(&r);
}

mp_float *pi_output_digits_source(mp_float *x, mp_float *spare) {
  int64_t len = x->len;
  VX_ASSERT(len >= 1);
  if (!mpt_on_disk(x) && !state_file_name) {
    mpf_keep_top(x, len + 1);
    mpt_set(x, 0, 0);
    return x;
  }
  // A checkpoint's number stays as the file says it is.
  mpf_clear(spare);
  mpf_init(spare);
  mpt_new(spare, len + 1);
  mpt_copy(spare, 1, x, 0, len);
  mpt_set(spare, 0, 0);
  spare->expn = x->expn;
  spare->negative = x->negative;
  return spare;
}

// The 19 decimal digits of a base-10^19 limb, zero-padded.
static void limb_digits(char *out, mp_limb v) {
  for (int i = 18; i >= 0; i--) {
    out[i] = (char)('0' + v % 10);
    v /= 10;
  }
}

void pi_output_digits(mp_float *y, int64_t n_digits) {
  // pi converted: the integer limb 3, then the fraction, whose lowest
  // PI_CONV_INEXACT_LIMBS limbs are not exact.
  VX_ASSERT(!y->negative && y->expn == 1 && y->len >= 2);
  const int64_t fraction_limbs = y->len - 1;
  const int64_t exact_digits = 19 * (fraction_limbs - PI_CONV_INEXACT_LIMBS);
  VX_ASSERT(exact_digits >= n_digits + 19);
  VX_ASSERT(mpt_get(y, y->len - 1) == 3);

  ResultFile r;
  result_open(&r);
  fputs("3.", r.f);
  // Fraction limbs from the top down, in chunks read from disk when y is
  // there; after the n_digits written, the guard digits are only looked at.
  const bool disk = mpt_on_disk(y);
  int64_t chunk = fraction_limbs;
  mp_limb *buf = nullptr;
  mp_handle h;
  if (disk) {
    chunk = mp_cfg.io_chunk < fraction_limbs ? mp_cfg.io_chunk : fraction_limbs;
    if (chunk < 1) chunk = 1;
    buf = (mp_limb *)mp_malloc_aligned(chunk * 8, MP_TAG_IO_BUF);
    mpt_open(&h, y, MP_ACCESS_READ);
  }
  constexpr size_t BLOCK = 1 << 16;
  char block[BLOCK];
  size_t used = 0;
  int64_t written = 0;       // fraction digits written
  int64_t guard_seen = 0;    // exact digits after them looked at
  bool all_nines = true, all_zeros = true;
  int64_t guard_digits = exact_digits - n_digits;
  for (int64_t hi = fraction_limbs; hi > 0 && guard_seen < guard_digits; hi -= chunk) {
    const int64_t lo = hi > chunk ? hi - chunk : 0;
    const mp_limb *p = y->limbs + lo;
    if (disk) {
      mpt_read(&h, buf, lo, hi - lo);
      p = buf;
    }
    for (int64_t i = hi - lo - 1; i >= 0 && guard_seen < guard_digits; i--) {
      char text[19];
      limb_digits(text, p[i]);
      int k = 0;
      if (written < n_digits) {
        int64_t take = n_digits - written < 19 ? n_digits - written : 19;
        if (used + 19 > BLOCK) {
          fwrite(block, 1, used, r.f);
          used = 0;
        }
        memcpy(block + used, text, (size_t)take);
        used += (size_t)take;
        written += take;
        k = (int)take;
      }
      for (; k < 19 && guard_seen < guard_digits; k++, guard_seen++) {
        all_nines = all_nines && text[k] == '9';
        all_zeros = all_zeros && text[k] == '0';
      }
    }
  }
  fwrite(block, 1, used, r.f);
  fputc('\n', r.f);
  if (disk) {
    mpt_close(&h);
    mp_free(buf, MP_TAG_IO_BUF);
  }
  VX_ASSERT(written == n_digits && guard_seen == guard_digits);
  // pi lies within the binary result's last bits of the converted value, far
  // below the guard: unless the guard is one run of 9s or 0s, no error of
  // that size can carry into the digits written.
  if (all_nines || all_zeros)
    mp_fail("cannot decide digit %ld of pi: the %ld digits after it are all %c; ask for "
            "more digits",
            (long)n_digits, (long)guard_digits, all_nines ? '9' : '0');
  result_commit(&r);
}

void pi_output_bin(mp_float *y) {
  mpf_save(y);
  // The data must be on disk before the name says the result is there.
  mp_file_sync(y->filename);
  if (mpt_rename(y, pi_cfg.output_file) != 0)
    mp_fail("cannot rename '%s' to '%s': %s", y->filename, pi_cfg.output_file,
            strerror(errno));
  mp_dir_sync_of(pi_cfg.output_file);
  // The file now belongs to the user: forget it without deleting it.
  mp_free(y->filename, MP_TAG_MPX);
  mp_mem_account(MP_ROW_DISK, -8 * y->size);
  mpf_init(y);
}
