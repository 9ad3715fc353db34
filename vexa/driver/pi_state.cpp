// Checkpoint files: a text record of the computation state that names the
// files of its numbers and factor sets.  A checkpoint is read back as outside
// input: every value is checked against the run it describes before the
// machine may use it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "pi_internal.h"

PiState *pi_run_state;
int keep_old_states;
int pi_kill_after_saves;
int pi_kill_signal = SIGKILL;
int pi_kill_keeps_old;

constexpr int STATE_VERSION = 1;
constexpr int STATE_LINE_MAX = 4096;   // bytes kept of one line, with the NUL
// A checkpoint names at most a few hundred files; anything much longer is
// not one.
constexpr int64_t STATE_TEXT_MAX = 16 << 20;
// The last line: the digest of all the text before it.
static const char TEXT_SUM_PREFIX[] = "# text checksum=";
static const char FILE_SUM_PREFIX[] = "# file size=";

static char saved_path[1280];

// The files the checkpoint being written names, each with the comment line
// that records its size and digest.  Once the checkpoint is synced they are
// detached from the run's cleanup, so that an error exit or a termination
// signal leaves a usable checkpoint; their owners still delete them when a
// later checkpoint no longer needs them.
constexpr int NAMED_MAX = 4 + 5 * BS_MAX_ENTRIES;
constexpr int SUM_LINE_MAX = 96;
static const char *named_files[NAMED_MAX];
static char named_sums[NAMED_MAX][SUM_LINE_MAX];
static int n_named_files;
// Copies of the names of the newest complete checkpoint's files, with their
// digest lines: a file stays unchanged while a checkpoint names it, so the
// next checkpoint need not read it again.
static char *kept_files[NAMED_MAX];
static char kept_sums[NAMED_MAX][SUM_LINE_MAX];
static int n_kept_files;

enum NamedKind { NAMED_NUMBER, NAMED_FACSET };

// "# file size=<bytes> checksum=<digest>" of the file as it is now.
static int file_sum_line(const char *path, NamedKind kind, char line[SUM_LINE_MAX]) {
  char digest[MP_DIGEST_TEXT];
  int64_t len = 0;
  int rc = kind == NAMED_NUMBER ? mpt_file_digest(path, digest, &len)
                                : facset_file_digest(path, digest, &len);
  if (rc != 0) return -1;
  snprintf(line, SUM_LINE_MAX, "# file size=%ld checksum=%s", (long)len, digest);
  return 0;
}

static void name_file(FILE *f, const char *key, const char *path, NamedKind kind) {
  VX_ASSERT(n_named_files < NAMED_MAX);
  char *sum = named_sums[n_named_files];
  named_files[n_named_files++] = path;
  sum[0] = 0;
  for (int i = 0; i < n_kept_files && !sum[0]; i++)
    if (strcmp(kept_files[i], path) == 0) memcpy(sum, kept_sums[i], SUM_LINE_MAX);
  if (!sum[0]) {
    // New to checkpoints: its data must be on the device before a
    // checkpoint names it (one named before was synced then).
    mp_file_sync(path);
    if (file_sum_line(path, kind, sum) != 0) mp_fail_errno("read", path, errno ? errno : EIO);
  }
  // Named by absolute path, so that a restart may run from any directory.
  char cwd[MP_DISK_PATH_MAX + 1];
  if (path[0] == '/') {
    fprintf(f, "%s=%s\n%s\n", key, path, sum);
  } else {
    if (!getcwd(cwd, sizeof cwd)) mp_fail_errno("read the working directory for", path, errno);
    fprintf(f, "%s=%s/%s\n%s\n", key, cwd, path, sum);
  }
}

static int bit_length(uint64_t v) { return v ? 64 - __builtin_clzll(v) : 0; }

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

static void write_entry(FILE *f, int j, BsEntry *e) {
  fprintf(f, "# bs_stack %d\n", j);
  fprintf(f, "G_present=%d\n", e->G_present);
  fprintf(f, "Q_fac_present=%d\n", e->Q_fac_present);
  mpz_save(&e->P);
  name_file(f, "P", e->P.filename, NAMED_NUMBER);
  mpz_save(&e->Q);
  name_file(f, "Q", e->Q.filename, NAMED_NUMBER);
  if (e->G_present) {
    mpz_save(&e->G);
    name_file(f, "G", e->G.filename, NAMED_NUMBER);
  }
  if (e->Q_fac_present) {
    facset_to_file(&e->Q_fac);
    name_file(f, "Q_fac", e->Q_fac.filename, NAMED_FACSET);
  }
  if (e->G_present) {
    facset_to_file(&e->G_fac);
    name_file(f, "G_fac", e->G_fac.filename, NAMED_FACSET);
  }
}

static void write_machine(FILE *f, BsState *s, BsEntry *repl, int idx) {
  fprintf(f, "state=%d\n", (int)s->state);
  fprintf(f, "frame_stack_len=%d\n", s->frame_stack_len);
  for (int i = 0; i < s->frame_stack_len; i++) {
    const BsFrame *fr = &s->frame_stack[i];
    fprintf(f, "# frame %d\n", i);
    fprintf(f, "a=%ld\nb=%ld\nneed_g=%d\nc=%ld\nnext_state=%d\nstack_offset=%d\nlevel=%d\n",
            (long)fr->a, (long)fr->b, fr->need_g, (long)fr->c, (int)fr->next_state,
            fr->stack_offset, fr->level);
  }
  fprintf(f, "# end frames\n");
  fprintf(f, "bs_level=%d\n", s->bs_level);
  int len = s->bs_stack_len;
  if (idx >= 0) {
    VX_ASSERT(repl != nullptr && idx + 1 < len);
    len--;
  }
  fprintf(f, "bs_stack_len=%d\n", len);
  int j = 0;
  for (int i = 0; i < s->bs_stack_len; i++) {
    if (idx >= 0 && i == idx) {
      write_entry(f, j++, repl);
      i++;   // the replacement stands for idx and idx + 1
      continue;
    }
    write_entry(f, j++, &s->bs_stack[i]);
  }
}

static void write_durably(const char *path, const char *text, int64_t len) {
  char temp[sizeof saved_path + 8];
  snprintf(temp, sizeof temp, "%s.tmp", path);
  mp_workfile_add(temp);
  // Errors name the checkpoint: that is the file the user will look for.
  int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (fd < 0) mp_fail_errno("create", path, errno);
  errno = 0;
  if (mp_pwrite_all(fd, text, len, 0) != len) mp_fail_errno("write", path, errno ? errno : EIO);
  if (fsync(fd) != 0) mp_fail_errno("sync", path, errno);
  if (close(fd) != 0 && errno != EINTR) mp_fail_errno("write", path, errno);
  if (rename(temp, path) != 0)
    mp_fail("cannot rename '%s' to '%s': %s", temp, path, strerror(errno));
  mp_workfile_drop(temp);
  mp_dir_sync_of(path);
}

void pi_note_checkpoint(const char *path) {
  if (!path) {
    mp_set_failure_note(nullptr);
    return;
  }
  // The options that change what the result file holds; the rest (budget,
  // threads) are the user's to choose again.
  char line[2 * sizeof saved_path + 512];
  const char *out = pi_cfg.output_file;
  snprintf(line, sizeof line, "Resume with: vexa -p %s%s%s%s%s restart %s",
           pi_cfg.disk_path ? pi_cfg.disk_path : mp_cfg.disk_path, out ? " -o " : "",
           out ? out : "", pi_cfg.output_format == PI_FORMAT_BIN ? " -f bin" : "",
           pi_cfg.base10 ? "" : " -b", path);
  mp_set_failure_note(line);
}

void pi_forget_kept_files() {
  for (int i = 0; i < n_kept_files; i++) mp_free(kept_files[i], MP_TAG_MPX);
  n_kept_files = 0;
}

const char *pi_save_state(PiState *st, BsEntry *repl, int idx, mp_float *P, mp_float *Q) {
  if (!pi_cfg.disk_in_use) return nullptr;
  VX_ASSERT(mp_cfg.disk_size != 0);
  char *path = mp_new_filename("state");
  VX_ASSERT(path != nullptr);
  if (pi_cfg.verbose >= 2) {
    printf("Saving state to '%s'\n", path);
    fflush(stdout);
  }
  // The text is made in memory and written with one transfer, so that a
  // failing write reports the system's own error for the file.
  char *text = nullptr;
  size_t text_len = 0;
  FILE *f = open_memstream(&text, &text_len);
  if (!f) mp_fail_oom(STATE_LINE_MAX, MP_TAG_MPX);
  n_named_files = 0;
  fprintf(f, "# Pi computation state\n");
  fprintf(f, "version=%d\n", STATE_VERSION);
  fprintf(f, "n_digits=%ld\nformula=%d\npi_state=%d\n", (long)pi_n_digits, pi_formula,
          st->pi_state);
  fprintf(f, "task_index=%d\ntask_count=%d\n", st->task_index, st->task_count);
  fprintf(f, "duration=%0.6f\n", (double)(pi_now_us() - pi_start_us) / 1e6);
  fprintf(f, "disk_read=%ld\ndisk_written=%ld\n", (long)mp_disk_read.load(),
          (long)mp_disk_written.load());
  switch (st->pi_state) {
    case PI_STAGE_BS: write_machine(f, &st->bs, repl, idx); break;
    case PI_STAGE_DIV:
      mpf_save(P);
      name_file(f, "P", P->filename, NAMED_NUMBER);
      mpf_save(Q);
      name_file(f, "Q", Q->filename, NAMED_NUMBER);
      break;
    case PI_STAGE_SQRT:
    case PI_STAGE_DONE:
      mpf_save(Q);
      name_file(f, "Q", Q->filename, NAMED_NUMBER);
      break;
    default: VX_FATAL("unsupported state: %d\n", st->pi_state);
  }
  // The last line guards the text itself: an edited or damaged field is
  // refused on restart instead of steering the run.
  if (fflush(f) == 0 && text) {
    mp_digest d;
    mp_digest_init(&d);
    mp_digest_add(&d, text, (int64_t)text_len);
    char digest[MP_DIGEST_TEXT];
    mp_digest_text(&d, digest);
    fprintf(f, "%s%s\n", TEXT_SUM_PREFIX, digest);
  }
  if (ferror(f) != 0 || fclose(f) != 0 || !text) mp_fail_oom((int64_t)text_len, MP_TAG_MPX);
  // Written whole under a temporary name and renamed: a crash leaves either
  // no checkpoint of this name or a complete, synced one.
  write_durably(path, text, (int64_t)text_len);
  free(text);
  mp_workfile_keep(path);
  for (int i = 0; i < n_named_files; i++) mp_workfile_keep(named_files[i]);
  snprintf(saved_path, sizeof saved_path, "%s", path);
  if (pi_kill_keeps_old && pi_kill_after_saves == 1) {
    fflush(stdout);
    raise(pi_kill_signal);
  }
  if (keep_old_states) {
    mp_free(path, MP_TAG_MPX);
  } else {
    // The files only the older checkpoint named go back to the cleanup,
    // together with that checkpoint, before it is deleted: their owners
    // delete them right after this, and a termination signal in between
    // must not leave them behind.
    for (int i = 0; i < n_kept_files; i++) {
      bool still = false;
      for (int j = 0; j < n_named_files && !still; j++)
        still = strcmp(kept_files[i], named_files[j]) == 0;
      if (!still) mp_workfile_add(kept_files[i]);
    }
    if (state_file_name) {
      mp_workfile_add(state_file_name);
      unlink(state_file_name);
      mp_workfile_drop(state_file_name);
      mp_free(state_file_name, MP_TAG_MPX);
    }
    state_file_name = path;
    pi_note_checkpoint(state_file_name);
  }
  pi_forget_kept_files();
  for (int i = 0; i < n_named_files; i++) {
    kept_files[i] = mp_strdup(named_files[i], MP_TAG_MPX);
    memcpy(kept_sums[i], named_sums[i], SUM_LINE_MAX);
    n_kept_files = i + 1;
  }
  if (pi_kill_after_saves > 0 && --pi_kill_after_saves == 0) {
    fflush(stdout);
    raise(pi_kill_signal);
  }
  return saved_path;
}

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

struct StateReader {
  FILE *f;                     // over the text in memory
  const char *path;
  int line;                    // physical lines read so far
  char buf[STATE_LINE_MAX];
  // The text ends with its digest line, so every file it names must carry
  // its own digest line too.  Files without (older writers) are checked
  // field by field only.
  bool summed;
  // Every file adopted so far, so that one file named twice is refused
  // before two records would own (and delete) it, with its digest line.
  const char *adopted[NAMED_MAX];
  char adopted_sums[NAMED_MAX][SUM_LINE_MAX];
  int n_adopted;
  char sum[SUM_LINE_MAX];      // digest line of the file just named, or ""
};

[[noreturn]] __attribute__((format(printf, 2, 3))) static void refuse(StateReader *r,
                                                                      const char *fmt, ...) {
  fflush(stdout);
  fprintf(stderr, "%s:%d: ", r->path, r->line);
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fputc('\n', stderr);
  exit(1);
}

// The next line that is not empty, blank or a comment.  A line that ends
// without a newline reads as an empty line (which no key matches); the part
// of a line beyond STATE_LINE_MAX - 1 bytes is dropped.
static const char *next_line(StateReader *r) {
  for (;;) {
    r->line++;
    if (!fgets(r->buf, sizeof r->buf, r->f)) {
      r->buf[0] = 0;
      return r->buf;
    }
    size_t n = strlen(r->buf);
    bool newline = n > 0 && r->buf[n - 1] == '\n';
    if (!newline) {
      int c;
      while ((c = fgetc(r->f)) != EOF && c != '\n') {}
      if (c == EOF) {
        r->buf[0] = 0;
        return r->buf;
      }
    }
    const char *p = r->buf;
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') p++;
    if (*p == 0 || *p == '#') continue;
    return r->buf;
  }
}

// The value after "key=" at the start of line, or null.
static const char *value_of(const char *line, const char *key) {
  size_t k = strlen(key);
  if (strncmp(line, key, k) != 0 || line[k] != '=') return nullptr;
  return line + k + 1;
}

static bool only_blanks(const char *p) {
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') p++;
  return *p == 0;
}

static int64_t read_int(StateReader *r, const char *key, int64_t lo, int64_t hi) {
  const char *v = value_of(next_line(r), key);
  if (!v) refuse(r, "Syntax error");
  char *end;
  errno = 0;
  long long x = strtoll(v, &end, 10);
  if (end == v || errno != 0 || !only_blanks(end)) refuse(r, "Syntax error");
  if (x < lo || x > hi)
    refuse(r, "%s=%lld is out of range (%lld..%lld)", key, x, (long long)lo, (long long)hi);
  return x;
}

static double read_double(StateReader *r, const char *key) {
  const char *v = value_of(next_line(r), key);
  if (!v) refuse(r, "Syntax error");
  char *end;
  double x = strtod(v, &end);
  if (end == v || !only_blanks(end)) refuse(r, "Syntax error");
  if (!(x >= 0 && x < 1e12)) refuse(r, "%s=%s is out of range", key, v);
  return x;
}

// The path after "key=": the rest of the line up to a carriage return or
// newline.  It must name a regular file not named before, which must still
// hold what the checkpoint recorded when the text carries digests.
static const char *read_path(StateReader *r, const char *key, NamedKind kind) {
  char *v = (char *)value_of(next_line(r), key);
  if (!v) refuse(r, "Syntax error");
  v[strcspn(v, "\r\n")] = 0;
  if (*v == 0) refuse(r, "Syntax error");
  struct stat sb;
  if (stat(v, &sb) != 0) refuse(r, "%s: %s", v, strerror(errno));
  if (!S_ISREG(sb.st_mode)) refuse(r, "%s: not a regular file", v);
  for (int i = 0; i < r->n_adopted; i++)
    if (strcmp(r->adopted[i], v) == 0) refuse(r, "%s: named twice", v);
  // The digest line, if any, is the physical line right after the name.
  r->sum[0] = 0;
  long at = ftell(r->f);
  char next[SUM_LINE_MAX + 2];
  if (fgets(next, sizeof next, r->f) && strncmp(next, FILE_SUM_PREFIX, strlen(FILE_SUM_PREFIX)) == 0) {
    r->line++;
    size_t n = strcspn(next, "\r\n");
    if (next[n] != '\n') refuse(r, "%s: its checksum line is damaged", v);
    next[n] = 0;
    memcpy(r->sum, next, n + 1);
  } else {
    fseek(r->f, at, SEEK_SET);
  }
  if (!r->sum[0]) {
    if (r->summed) refuse(r, "%s: the checkpoint has no checksum for this file", v);
    return v;
  }
  char now[SUM_LINE_MAX];
  if (file_sum_line(v, kind, now) != 0) refuse(r, "%s: %s", v, strerror(errno ? errno : EIO));
  if (strcmp(now, r->sum) != 0)
    refuse(r, "%s: damaged or replaced since the checkpoint was written (size or checksum "
              "differs)", v);
  return v;
}

static void note_adopted(StateReader *r, const char *name) {
  VX_ASSERT(r->n_adopted < NAMED_MAX);
  memcpy(r->adopted_sums[r->n_adopted], r->sum, SUM_LINE_MAX);
  r->adopted[r->n_adopted++] = name;
}

static void read_int_file(StateReader *r, const char *key, mp_int *z, bool may_be_negative) {
  const char *path = read_path(r, key, NAMED_NUMBER);
  if (mpz_load(z, path) != 0) refuse(r, "%s: not an integer number file", path);
  note_adopted(r, z->filename);
  if (z->negative && !may_be_negative) refuse(r, "%s: negative %s", path, key);
  if (z->len > 0 && mpt_get(z, z->len - 1) == 0) refuse(r, "%s: not normalised", path);
}

static void read_float_file(StateReader *r, const char *key, mp_float *x, int64_t prec) {
  const char *path = read_path(r, key, NAMED_NUMBER);
  if (mpf_load(x, path) != 0) refuse(r, "%s: not a floating-point number file", path);
  note_adopted(r, x->filename);
  if (x->negative || x->len == 0 || x->len > prec)
    refuse(r, "%s: not a %s of this computation", path, key);
}

static void read_facset_file(StateReader *r, const char *key, FacSet *s) {
  const char *path = read_path(r, key, NAMED_FACSET);
  facset_init_file(s, path);
  note_adopted(r, s->filename);
}

static BsMachineState read_state(StateReader *r, const char *key) {
  return (BsMachineState)read_int(r, key, 0, BS_STATE_COUNT - 1);
}

// Range [a, b) and need_g of task i of the tasks at depth T below the
// range [a, b) at depth L, cut as the split cuts them (its left subtrees
// first, then the rightmost chain); false when the tree has no such node.
static bool task_range(int64_t n, int64_t a, int64_t b, int g, int L, int T, int64_t i,
                       BsFrame *out) {
  if (L == T) {
    *out = BsFrame{a, b, g, 0, BS_BEGIN, 0, 0};
    return i == 0 && a < b;
  }
  int64_t x = a;
  for (int j = L; j < T; j++) {
    int64_t c = b - (((n >> j) + 1) >> 1);
    if (!(x < c && c < b)) return false;
    int64_t count = int64_t(1) << (T - j - 1);
    if (i < count) return task_range(n, x, c, 1, j + 1, T, i, out);
    i -= count;
    x = c;
  }
  *out = BsFrame{x, b, g, 0, BS_BEGIN, 0, 0};
  return i == 0;
}

// A text without digests may have been edited: its frames are checked to be
// the path the machine takes down the splitting tree.  Frames below the
// merge frames of a hand-off (which sit on top) are the nodes from the
// bottom frame down, each a half of the one below it, split where the tree
// splits at its level; the level register and the number of entries follow
// from them when no merge frame is pending.
static void check_serial_frames(StateReader *r, const BsState *s, int64_t n, const PiState *st) {
  int root = __builtin_ctz((unsigned)st->task_count);
  int len = s->frame_stack_len, serial = 0;
  auto taken_up_in = [&](int i) {
    return i + 1 < len ? s->frame_stack[i + 1].next_state : s->state;
  };
  while (serial < len && taken_up_in(serial) != BS_MERGE) serial++;
  for (int i = 0; i < serial; i++) {
    const BsFrame *f = &s->frame_stack[i];
    if (i > 0) {
      const BsFrame *p = &s->frame_stack[i - 1];
      bool left = f->next_state == BS_LEFT_DONE, right = f->next_state == BS_RIGHT_DONE;
      if (!(left && f->a == p->a && f->b == p->c && f->need_g == 1) &&
          !(right && f->a == p->c && f->b == p->b && f->need_g == p->need_g))
        refuse(r, "frame %d: a=%ld b=%ld is not a half of frame %d", i, (long)f->a, (long)f->b,
               i - 1);
    }
    int level = root + i;
    int64_t want = f->b - ((((n >> level) + 1) >> 1));
    if (taken_up_in(i) != BS_BEGIN && f->c != want)
      refuse(r, "frame %d: split point c=%ld is not the tree's (%ld)", i, (long)f->c, (long)want);
  }
  // A merge frame joins the two halves of its range where the tree splits
  // it at its own level.
  for (int i = serial; i < len; i++) {
    const BsFrame *f = &s->frame_stack[i];
    int64_t want = f->level >= root ? f->b - ((((n >> f->level) + 1) >> 1)) : -1;
    if (f->c != want)
      refuse(r, "frame %d: split point c=%ld is not the tree's at level %d", i, (long)f->c,
             f->level);
  }
  if (serial < len) return;
  int level = len == 0 ? root : root + len - (s->state == BS_BEGIN ? 1 : 0);
  if (s->bs_level != level)
    refuse(r, "bs_level=%d does not match the frames (%d)", s->bs_level, level);
  int entries = len == 0 ? 1 : (s->state == BS_LEFT_DONE ? 1 : s->state == BS_RIGHT_DONE ? 2 : 0);
  for (int i = 1; i < len; i++) entries += s->frame_stack[i].next_state == BS_RIGHT_DONE;
  if (s->bs_stack_len != entries)
    refuse(r, "bs_stack_len=%d does not match the frames (%d entries)", s->bs_stack_len, entries);
}

// The machine of stage 0, checked against the range [0, n) of the run.
static void read_machine(StateReader *r, BsState *s, int version, int64_t n,
                         const PiState *st) {
  int depth = bit_length((uint64_t)(n - 1));
  s->state = read_state(r, "state");
  s->frame_stack_len = (int32_t)read_int(r, "frame_stack_len", 0, BS_MAX_FRAMES);
  for (int i = 0; i < s->frame_stack_len; i++) {
    BsFrame *f = &s->frame_stack[i];
    f->a = read_int(r, "a", 0, n - 1);
    f->b = read_int(r, "b", f->a + 1, n);
    f->need_g = (int32_t)read_int(r, "need_g", 0, 1);
    f->c = read_int(r, "c", 0, n);
    f->next_state = read_state(r, "next_state");
    f->stack_offset = 0;
    f->level = 0;
    if (version >= 1) {
      f->stack_offset = (int32_t)read_int(r, "stack_offset", 0, BS_MAX_ENTRIES - 2);
      f->level = (int32_t)read_int(r, "level", 0, depth > 0 ? depth - 1 : 0);
    }
  }
  // A frame is taken up in the state the frame above it returns to (the top
  // frame in the machine's own state); a split point must lie inside the
  // range of every frame that has been split.
  for (int i = 0; i < s->frame_stack_len; i++) {
    const BsFrame *f = &s->frame_stack[i];
    BsMachineState st = i + 1 < s->frame_stack_len ? s->frame_stack[i + 1].next_state : s->state;
    bool split = st != BS_BEGIN;
    if (split ? !(f->a < f->c && f->c < f->b) : !(f->c == 0 || (f->a <= f->c && f->c <= f->b)))
      refuse(r, "frame %d: split point c=%ld outside a=%ld..b=%ld", i, (long)f->c, (long)f->a,
             (long)f->b);
    if (st == BS_MERGE && version == 0)
      refuse(r, "frame %d: a merge frame needs its stack_offset and level", i);
    if (i == 0 && f->next_state != BS_BEGIN)
      refuse(r, "frame 0: next_state=%d does not end the machine", (int)f->next_state);
  }
  // The bottom frame is the range of the whole computation, or of this
  // task: a digit count or formula that does not give it is not the one
  // the machine was running.
  if (s->frame_stack_len > 0) {
    const BsFrame *f = &s->frame_stack[0];
    BsFrame want = {0, n, 0, 0, BS_BEGIN, 0, 0};
    int k = __builtin_ctz((unsigned)st->task_count);
    bool known = st->task_count == 1 ||
                 (k <= depth && task_range(n, 0, n, 0, 0, k, st->task_index, &want));
    if (!known || f->a != want.a || f->b != want.b || f->need_g != want.need_g)
      refuse(r, "frame 0: a=%ld b=%ld need_g=%d is not the range of task %d of %d for "
                "n_digits=%ld formula=%d", (long)f->a, (long)f->b, f->need_g, st->task_index,
             st->task_count, (long)pi_n_digits, pi_formula);
  }
  s->bs_level = (int32_t)read_int(r, "bs_level", 0, depth);
  s->bs_stack_len = (int32_t)read_int(r, "bs_stack_len", 0, BS_MAX_ENTRIES);
  if (s->frame_stack_len == 0 && s->bs_stack_len != 1)
    refuse(r, "a machine without frames must hold exactly one entry");
  if (!r->summed) check_serial_frames(r, s, n, st);
  // Merge frames sit on top; each one above a merge frame leaves one entry
  // fewer before it runs, and it needs the two at its offset.
  for (int i = 0; i < s->frame_stack_len; i++) {
    const BsFrame *f = &s->frame_stack[i];
    BsMachineState st = i + 1 < s->frame_stack_len ? s->frame_stack[i + 1].next_state : s->state;
    if (st == BS_MERGE && f->stack_offset + 1 >= s->bs_stack_len - (s->frame_stack_len - 1 - i))
      refuse(r, "frame %d: stack_offset=%d beyond the entries", i, f->stack_offset);
  }
  for (int j = 0; j < s->bs_stack_len; j++) {
    BsEntry *e = &s->bs_stack[j];
    e->G_present = (int32_t)read_int(r, "G_present", 0, 1);
    e->Q_fac_present = (int32_t)read_int(r, "Q_fac_present", 0, 1);
    read_int_file(r, "P", &e->P, true);
    read_int_file(r, "Q", &e->Q, false);
    if (e->Q.len == 0) refuse(r, "Q of entry %d is zero", j);
    if (e->G_present) read_int_file(r, "G", &e->G, false);
    if (e->Q_fac_present) read_facset_file(r, "Q_fac", &e->Q_fac);
    if (e->G_present) read_facset_file(r, "G_fac", &e->G_fac);
  }
}

// Counter of a file name "<pid>-<word><counter>" made by this process id,
// or -1.
static long own_name_counter(const char *path) {
  const char *base = strrchr(path, '/');
  base = base ? base + 1 : path;
  int pid;
  char word[16];
  long counter;
  int used = 0;
  if (sscanf(base, "%d-%15[a-z]%ld%n", &pid, word, &counter, &used) != 3 || base[used] != 0)
    return -1;
  return pid == (int)getpid() ? counter : -1;
}

// A process id may come round again: a restarted process can have the id of
// the one that wrote the checkpoint, and would then make file names (with
// O_TRUNC) that the checkpoint already uses.  The name counter is moved past
// every such name.
static void avoid_name_clashes(StateReader *r) {
  long top = own_name_counter(r->path);
  for (int i = 0; i < r->n_adopted; i++) {
    long c = own_name_counter(r->adopted[i]);
    if (c > top) top = c;
  }
  while (top > 0) {
    char *name = mp_new_filename("x");
    VX_ASSERT(name != nullptr);
    long c = own_name_counter(name);
    mp_free(name, MP_TAG_MPX);
    if (c < 0 || c >= top) break;
  }
}

// The whole text of a checkpoint, NUL-terminated, with its length (tag
// "mpx").  Unreadable or implausibly long files end the run.
static char *read_text(const char *path, int64_t *len) {
  int fd = open(path, O_RDONLY);
  if (fd < 0) mp_fail_errno("open", path, errno);
  struct stat sb;
  if (fstat(fd, &sb) != 0) mp_fail_errno("read", path, errno);
  if (!S_ISREG(sb.st_mode)) mp_fail_errno("read", path, EINVAL);
  if (sb.st_size > STATE_TEXT_MAX) mp_fail_file("read", path, "too long for a checkpoint");
  char *text = (char *)mp_malloc(sb.st_size + 1, MP_TAG_MPX);
  int64_t got = mp_pread_all(fd, text, sb.st_size, 0);
  if (got != sb.st_size) mp_fail_errno("read", path, got < 0 ? errno : EIO);
  close(fd);
  text[got] = 0;
  *len = got;
  return text;
}

int pi_state_text_check(const char *text, int64_t len, int *line) {
  int64_t start = len > 0 && text[len - 1] == '\n' ? len - 1 : len;
  while (start > 0 && text[start - 1] != '\n') start--;
  int lines = 0;
  for (int64_t i = 0; i < start; i++) lines += text[i] == '\n';
  *line = lines + 1;
  size_t k = strlen(TEXT_SUM_PREFIX);
  if (len - start > (int64_t)k && strncmp(text + start, TEXT_SUM_PREFIX, k) == 0) {
    mp_digest d;
    mp_digest_init(&d);
    mp_digest_add(&d, text, start);
    char digest[MP_DIGEST_TEXT];
    mp_digest_text(&d, digest);
    if (len - start != (int64_t)(k + MP_DIGEST_TEXT) || text[len - 1] != '\n' ||
        strncmp(text + start + k, digest, MP_DIGEST_TEXT - 1) != 0)
      return PI_TEXT_EDITED;
    return PI_TEXT_INTACT;
  }
  for (int64_t i = 0; i < len; i++)
    if ((i == 0 || text[i - 1] == '\n') &&
        strncmp(text + i, FILE_SUM_PREFIX, strlen(FILE_SUM_PREFIX)) == 0)
      return PI_TEXT_CUT;
  return PI_TEXT_UNGUARDED;
}

// Refuses a text whose digest line does not match or is missing; true when
// it is guarded by one, false for a text of an older writer.
static bool check_text_sum(StateReader *r, const char *text, int64_t len) {
  int line = 0;
  int v = pi_state_text_check(text, len, &line);
  r->line = line;
  if (v == PI_TEXT_EDITED)
    refuse(r, "the checkpoint has been edited or damaged (its text does not match its "
              "checksum)");
  if (v == PI_TEXT_CUT)
    refuse(r, "the checkpoint is damaged or cut short (its checksum line is missing)");
  r->line = 0;
  return v == PI_TEXT_INTACT;
}

void pi_load_state(PiState *st, const char *path) {
  pi_state_reset(st);

  StateReader *r = (StateReader *)mp_malloc(sizeof(StateReader), MP_TAG_MPX);
  r->path = path;
  r->line = 0;
  r->n_adopted = 0;
  int64_t text_len = 0;
  char *text = read_text(path, &text_len);
  r->summed = check_text_sum(r, text, text_len);
  if (text_len == 0) {
    r->line = 1;
    refuse(r, "Syntax error");
  }
  r->f = fmemopen(text, (size_t)text_len, "r");
  if (!r->f) mp_fail_oom(text_len, MP_TAG_MPX);
  int version = 0;
  const char *first = next_line(r);
  const char *v = value_of(first, "version");
  if (v) {
    char *end;
    long x = strtol(v, &end, 10);
    if (end == v || !only_blanks(end)) refuse(r, "Syntax error");
    if (x != 0 && x != STATE_VERSION) refuse(r, "unsupported version %ld", x);
    version = (int)x;
  } else {
    rewind(r->f);
    r->line = 0;
  }
  pi_n_digits = read_int(r, "n_digits", 1, PI_MAX_DIGITS);
  pi_formula = (int)read_int(r, "formula", PI_FORMULA_CHUDNOVSKY, PI_FORMULA_RAMANUJAN);
  int64_t stage = read_int(r, "pi_state", INT32_MIN, INT32_MAX);
  if (stage < PI_STAGE_BS || stage > PI_STAGE_DONE) refuse(r, "unsupported state: %ld", (long)stage);
  st->pi_state = (int32_t)stage;
  if (version >= 1) {
    st->task_index = (int32_t)read_int(r, "task_index", 0, INT32_MAX);
    st->task_count = (int32_t)read_int(r, "task_count", 1, 1 << 30);
    if (st->task_index >= st->task_count || (st->task_count & (st->task_count - 1)) != 0)
      refuse(r, "task %d of %d is not a task of a split computation", st->task_index,
             st->task_count);
    st->duration = (int64_t)trunc(read_double(r, "duration") * 1e6);
    st->disk_read = read_int(r, "disk_read", 0, INT64_MAX);
    st->disk_written = read_int(r, "disk_written", 0, INT64_MAX);
  }
  int64_t prec = pi_work_prec(pi_n_digits);
  switch (st->pi_state) {
    case PI_STAGE_BS: read_machine(r, &st->bs, version, pi_terms(prec, pi_formula), st); break;
    case PI_STAGE_DIV:
      read_float_file(r, "P", &st->P, prec);
      read_float_file(r, "Q", &st->Q, prec);
      break;
    case PI_STAGE_SQRT:
    case PI_STAGE_DONE: read_float_file(r, "Q", &st->Q, prec); break;
    default: VX_FATAL("unsupported state: %d\n", st->pi_state);
  }
  if (st->task_count > 1 && st->pi_state != PI_STAGE_BS)
    refuse(r, "a task of a split computation past binary splitting");
  fclose(r->f);
  mp_free(text, MP_TAG_MPX);
  avoid_name_clashes(r);
  // The files were just read whole: the next checkpoint reuses their
  // digests instead of reading them again (none for an older text).
  pi_forget_kept_files();
  for (int i = 0; i < r->n_adopted; i++) {
    kept_files[i] = mp_strdup(r->adopted[i], MP_TAG_MPX);
    memcpy(kept_sums[i], r->adopted_sums[i], SUM_LINE_MAX);
    n_kept_files = i + 1;
  }
  mp_free(r, MP_TAG_MPX);
}

void pi_restart(PiState *st, const char *path) {
  // Without a disk the run could take no newer checkpoint, yet would delete
  // the files of this one as it consumes them.
  if (!pi_cfg.disk_in_use) {
    fprintf(stderr, "Disk path must be set\n");
    exit(1);
  }
  printf("Loading state\n");
  fflush(stdout);
  pi_load_state(st, path);
  pi_restart_cleanup(path, st, kept_files, n_kept_files);
  pi_restart_mark(path);
  if (state_file_name) mp_free(state_file_name, MP_TAG_MPX);
  state_file_name = mp_strdup(path, MP_TAG_MPX);
  pi_note_checkpoint(state_file_name);
  pi_start_us = pi_now_us() - st->duration;
  mp_disk_read += (uint64_t)st->disk_read;
  mp_disk_written += (uint64_t)st->disk_written;
}
