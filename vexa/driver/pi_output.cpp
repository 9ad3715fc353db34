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

void pi_output_text(mp_float *y, int base) {
  const char *out = pi_cfg.output_file;
  printf("Writing result to '%s'\n", out);
  fflush(stdout);
  char *temp = temp_name(out);
  OutputSink sink = {create_temp(temp, out), 0};
  cookie_io_functions_t io = {nullptr, sink_write, nullptr, nullptr};
  FILE *f = fopencookie(&sink, "w", io);
  if (!f) mp_fail_errno("write", out, errno);
  char *buffer = (char *)mp_malloc(OUTPUT_BUFFER_BYTES, MP_TAG_IO_BUF);
  setvbuf(f, buffer, _IOFBF, OUTPUT_BUFFER_BYTES);
  mpf_print(f, y, base, 0);
  if (fflush(f) != 0 || ferror(f)) mp_fail_errno("write", out, sink.err ? sink.err : EIO);
  fclose(f);
  mp_free(buffer, MP_TAG_IO_BUF);
  // The data must be on disk before the name says the result is there.
  if (fsync(sink.fd) != 0) mp_fail_errno("write", out, errno);
  if (close(sink.fd) != 0) mp_fail_errno("write", out, errno);
  if (rename(temp, out) != 0)
    mp_fail("cannot rename '%s' to '%s': %s", temp, out, strerror(errno));
  mp_workfile_drop(temp);
  mp_dir_sync_of(out);
  mp_free(temp, MP_TAG_MPX);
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
