// What a dead run leaves beside the checkpoint a restart resumes from: the
// working files a SIGKILL gave no chance to remove, and an older
// checkpoint of the same computation when the kill came between a new
// checkpoint and the deletion of the old one.  A file is the dead run's when
// its name carries the id of a process that wrote the checkpoint or one of
// the files it names, and no process with that id runs any more; files of
// other computations sharing the directory, and everything their
// checkpoints name, are left alone.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "pi_internal.h"

namespace {

constexpr int64_t CLEANUP_TEXT_MAX = 16 << 20;
constexpr int MAX_RUNS = 8;      // process ids of one checkpoint's files
constexpr int MAX_INODES = 4096;

struct FileId {
  dev_t dev;
  ino_t ino;
};

struct IdSet {
  FileId ids[MAX_INODES];
  int n;
  bool full;   // a file could not be added: nothing may be removed
};

void id_add(IdSet *s, FileId id) {
  if (s->n < MAX_INODES) s->ids[s->n++] = id;
  else s->full = true;
}

void id_add(IdSet *s, const struct stat &sb) { id_add(s, FileId{sb.st_dev, sb.st_ino}); }

bool id_has(const IdSet *s, const struct stat &sb) {
  for (int i = 0; i < s->n; i++)
    if (s->ids[i].dev == sb.st_dev && s->ids[i].ino == sb.st_ino) return true;
  return false;
}

// The process id of a name "<pid>-<word><counter>", optionally followed by
// ".tmp", as this program makes them; -1 for any other name.  *state: the
// word is "state" and there is no ".tmp".
long name_pid(const char *name, bool *state) {
  const char *p = name;
  long pid = 0;
  if (*p < '0' || *p > '9') return -1;
  while (*p >= '0' && *p <= '9') pid = pid * 10 + (*p++ - '0');
  if (*p++ != '-') return -1;
  const char *word = p;
  while (*p >= 'a' && *p <= 'z') p++;
  size_t word_len = (size_t)(p - word);
  if (word_len == 0 || *p < '0' || *p > '9') return -1;
  while (*p >= '0' && *p <= '9') p++;
  bool tmp = strcmp(p, ".tmp") == 0;
  if (*p && !tmp) return -1;
  *state = !tmp && word_len == 5 && strncmp(word, "state", 5) == 0;
  return pid > 0 && pid < (1L << 30) ? pid : -1;
}

const char *base_name(const char *path) {
  const char *s = strrchr(path, '/');
  return s ? s + 1 : path;
}

bool same_program(long pid) {
  char link[64], exe[4096], self[4096];
  snprintf(link, sizeof link, "/proc/%ld/exe", pid);
  ssize_t a = readlink(link, exe, sizeof exe - 1);
  ssize_t b = readlink("/proc/self/exe", self, sizeof self - 1);
  if (a < 0 || b < 0) return false;
  exe[a] = self[b] = 0;
  return strcmp(exe, self) == 0;
}

bool pid_alive(long pid) { return kill((pid_t)pid, 0) == 0 || errno == EPERM; }

// What another checkpoint in the directory says, read leniently: it is
// outside input, and it is only looked at.
struct OtherState {
  bool readable;             // a complete checkpoint text (digest intact, or none)
  int64_t n_digits;
  int64_t formula, task_index, task_count;
  int64_t duration_us;
};

// Reads path (relative to dirfd); names the files it names in *names when
// given.
OtherState read_other(int dirfd, const char *name, IdSet *names) {
  OtherState o = {false, -1, -1, 0, 1, 0};
  int fd = openat(dirfd, name, O_RDONLY);
  if (fd < 0) return o;
  struct stat sb;
  if (fstat(fd, &sb) != 0 || sb.st_size > CLEANUP_TEXT_MAX) {
    close(fd);
    return o;
  }
  char *text = (char *)mp_malloc(sb.st_size + 1, MP_TAG_MPX);
  int64_t len = mp_pread_all(fd, text, sb.st_size, 0);
  close(fd);
  int line = 0;
  if (len == sb.st_size) {
    text[len] = 0;
    int v = pi_state_text_check(text, len, &line);
    o.readable = v == PI_TEXT_INTACT || v == PI_TEXT_UNGUARDED;
  }
  for (char *l = text; o.readable && l && *l; ) {
    char *end = strchr(l, '\n');
    if (end) *end = 0;
    if (strncmp(l, "n_digits=", 9) == 0) o.n_digits = atoll(l + 9);
    else if (strncmp(l, "formula=", 8) == 0) o.formula = atoll(l + 8);
    else if (strncmp(l, "task_index=", 11) == 0) o.task_index = atoll(l + 11);
    else if (strncmp(l, "task_count=", 11) == 0) o.task_count = atoll(l + 11);
    else if (strncmp(l, "duration=", 9) == 0) o.duration_us = (int64_t)trunc(atof(l + 9) * 1e6);
    else if (names) {
      for (const char *key : {"P=", "Q=", "G=", "Q_fac=", "G_fac="}) {
        size_t k = strlen(key);
        if (strncmp(l, key, k) != 0) continue;
        struct stat fb;
        char *v = l + k;
        v[strcspn(v, "\r")] = 0;
        // Names relative to where that run was started are looked up in
        // the directory itself too.
        if (stat(v, &fb) == 0 || fstatat(dirfd, base_name(v), &fb, 0) == 0) id_add(names, fb);
      }
    }
    l = end ? end + 1 : nullptr;
  }
  mp_free(text, MP_TAG_MPX);
  return o;
}

}  // namespace

void pi_restart_cleanup(const char *path, const PiState *st, char *const *named, int n_named) {
  char dir[4096];
  snprintf(dir, sizeof dir, "%s", path);
  char *slash = strrchr(dir, '/');
  if (!slash) snprintf(dir, sizeof dir, ".");
  else if (slash == dir) slash[1] = 0;
  else *slash = 0;

  // The runs whose files these are: the writer of the checkpoint and of
  // every file it names.
  long runs[MAX_RUNS];
  int n_runs = 0;
  bool state_name;
  long writer = name_pid(base_name(path), &state_name);
  auto add_run = [&](long pid) {
    if (pid <= 0 || pid == (long)getpid()) return;
    for (int i = 0; i < n_runs; i++)
      if (runs[i] == pid) return;
    if (n_runs < MAX_RUNS) runs[n_runs++] = pid;
  };
  add_run(writer);
  for (int i = 0; i < n_named; i++) add_run(name_pid(base_name(named[i]), &state_name));
  // And earlier restarts from this same checkpoint that died before they
  // wrote one of their own: each left a marker naming it.
  if (DIR *m = opendir(dir)) {
    for (struct dirent *e; (e = readdir(m)) != nullptr;) {
      long pid = name_pid(e->d_name, &state_name);
      if (pid < 0 || strncmp(strchr(e->d_name, '-') + 1, "from", 4) != 0) continue;
      char text[512] = {0};
      int fd = openat(dirfd(m), e->d_name, O_RDONLY);
      if (fd < 0) continue;
      ssize_t got = read(fd, text, sizeof text - 1);
      close(fd);
      if (got > 0 && text[got - 1] == '\n') text[got - 1] = 0;
      if (strcmp(text, base_name(path)) == 0) add_run(pid);
    }
    closedir(m);
  }
  if (writer > 0 && writer != (long)getpid() && pid_alive(writer) && same_program(writer)) {
    fprintf(stderr, "%s: the computation that wrote it (process %ld) is still running\n", path,
            writer);
    exit(1);
  }
  // A process id that runs again may belong to another computation now.
  int n_dead = 0;
  for (int i = 0; i < n_runs; i++)
    if (!pid_alive(runs[i])) runs[n_dead++] = runs[i];
  n_runs = n_dead;
  if (n_runs == 0) return;

  IdSet *keep = (IdSet *)mp_malloc(sizeof(IdSet), MP_TAG_MPX);
  keep->n = 0;
  keep->full = false;
  struct stat sb;
  if (stat(path, &sb) == 0) id_add(keep, sb);
  for (int i = 0; i < n_named; i++)
    if (stat(named[i], &sb) == 0) id_add(keep, sb);

  DIR *d = opendir(dir);
  if (!d) mp_fail_errno("read the directory", dir, errno);
  int dfd = dirfd(d);
  // First the other checkpoints of these runs: a newer one of this
  // computation means this one is stale (its successor may already have
  // consumed files it names); one of another computation (a task of the
  // same split, say) keeps everything it names.
  for (struct dirent *e; (e = readdir(d)) != nullptr;) {
    bool is_state = false;
    long pid = name_pid(e->d_name, &is_state);
    bool ours = false;
    for (int i = 0; i < n_runs; i++) ours = ours || runs[i] == pid;
    if (!ours || !is_state || fstatat(dfd, e->d_name, &sb, 0) != 0 || id_has(keep, sb)) continue;
    IdSet *names = (IdSet *)mp_malloc(sizeof(IdSet), MP_TAG_MPX);
    names->n = 0;
    names->full = false;
    OtherState o = read_other(dfd, e->d_name, names);
    bool same = o.readable && o.n_digits == pi_n_digits && o.formula == pi_formula &&
                o.task_index == st->task_index && o.task_count == st->task_count;
    if (same && o.duration_us > st->duration) {
      fprintf(stderr,
              "%s: a newer checkpoint of this computation exists: %s/%s (restart from it, or "
              "delete it to resume from this one)\n",
              path, dir, e->d_name);
      exit(1);
    }
    if (!same) {
      // Not an older state of this computation: it and what it names stay.
      id_add(keep, sb);
      for (int i = 0; i < names->n; i++) id_add(keep, names->ids[i]);
      keep->full = keep->full || names->full;
    }
    mp_free(names, MP_TAG_MPX);
  }
  rewinddir(d);
  int removed = 0;
  for (struct dirent *e; !keep->full && (e = readdir(d)) != nullptr;) {
    bool is_state = false;
    long pid = name_pid(e->d_name, &is_state);
    bool ours = false;
    for (int i = 0; i < n_runs; i++) ours = ours || runs[i] == pid;
    if (!ours || fstatat(dfd, e->d_name, &sb, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(sb.st_mode) ||
        id_has(keep, sb))
      continue;
    if (unlinkat(dfd, e->d_name, 0) == 0) removed++;
  }
  closedir(d);
  mp_free(keep, MP_TAG_MPX);
  // A stopped run's temporary result file sits beside the result.
  for (int i = 0; i < n_runs && pi_cfg.output_file; i++) {
    char temp[4200];
    snprintf(temp, sizeof temp, "%s.%ld.tmp", pi_cfg.output_file, runs[i]);
    if (unlink(temp) == 0) removed++;
  }
  if (removed > 0 && pi_cfg.verbose >= 1) {
    printf("Removed %d files left by the stopped run\n", removed);
    fflush(stdout);
  }
}

// The marker of a restart: "<pid>-from<counter>" in the checkpoint's
// directory, holding the checkpoint's file name, until the run ends.
static char *restart_marker;

void pi_restart_mark(const char *path) {
  const char *base = base_name(path);
  char dir[4096];
  snprintf(dir, sizeof dir, "%.*s", (int)(base - path), path);
  char name[4200];
  // The number library's counter keeps the name new in this process.
  char *made = mp_new_filename("from");
  snprintf(name, sizeof name, "%s%s", *dir ? dir : "", base_name(made));
  mp_workfile_drop(made);
  mp_free(made, MP_TAG_MPX);
  restart_marker = mp_strdup(name, MP_TAG_MPX);
  mp_workfile_add(restart_marker);
  // Only a help for a later cleanup: a directory that takes no new file
  // (a checkpoint kept elsewhere, say) just goes without it.
  int fd = open(restart_marker, O_WRONLY | O_CREAT | O_EXCL, 0666);
  char line[4200];
  int n = snprintf(line, sizeof line, "%s\n", base);
  if (fd < 0) {
    mp_workfile_drop(restart_marker);
    mp_free(restart_marker, MP_TAG_MPX);
    restart_marker = nullptr;
    return;
  }
  bool ok = mp_pwrite_all(fd, line, n, 0) == n;
  if (close(fd) != 0 && errno != EINTR) ok = false;
  if (!ok) pi_restart_unmark();
}

void pi_restart_unmark() {
  if (!restart_marker) return;
  unlink(restart_marker);
  mp_workfile_drop(restart_marker);
  mp_free(restart_marker, MP_TAG_MPX);
  restart_marker = nullptr;
}
