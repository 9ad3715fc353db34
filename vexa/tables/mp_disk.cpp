// The disk directory and the names of the files the library creates in it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tables/tables_internal.h"

static std::atomic<int64_t> file_counter{0};

// mkdir of every prefix of path that ends before a '/' and of path itself;
// returns 0, or the errno of the last mkdir that failed other than by
// finding the directory there.
static int make_dirs(const char *path) {
  char buf[MP_DISK_PATH_MAX + 2];
  snprintf(buf, sizeof buf, "%s/", path);
  int err = 0;
  for (char *p = buf + 1; *p; p++) {
    if (*p != '/') continue;
    *p = '\0';
    if (mkdir(buf, 0777) != 0 && errno != EEXIST) err = errno;
    *p = '/';
  }
  return err;
}

void mp_disk_dir_prepare(const char *path) {
  size_t n = strlen(path);
  if (n == 0) mp_fail("disk path is empty");
  if (n > (size_t)MP_DISK_PATH_MAX)
    mp_fail("disk path is too long (%zu characters, at most %d): '%s'", n,
            MP_DISK_PATH_MAX, path);
  int err = make_dirs(path);
  struct stat st;
  if (stat(path, &st) != 0) mp_fail_errno("create the disk directory", path, err ? err : errno);
  if (!S_ISDIR(st.st_mode)) mp_fail_errno("use the disk directory", path, ENOTDIR);
  // Creating a file is the one test of writability that also holds for
  // root, read-only mounts and access control lists.
  char probe[MP_DISK_PATH_MAX + 64];
  snprintf(probe, sizeof probe, "%s/%d-probe", path, (int)getpid());
  mp_workfile_add(probe);
  int fd = open(probe, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (fd < 0) mp_fail_errno("create files in the disk directory", path, errno);
  close(fd);
  unlink(probe);
  mp_workfile_drop(probe);
}

void mp_set_disk(const char *path, int64_t size) {
  if (size == 0) {
    mp_cfg.disk_size = 0;
    return;
  }
  snprintf(mp_cfg.disk_path, sizeof mp_cfg.disk_path, "%s", path);
  // Existing directories are fine; a real problem shows when the first file
  // is created.
  make_dirs(mp_cfg.disk_path);
  mp_cfg.disk_size = size;
}

char *mp_new_filename(const char *prefix) {
  int64_t n = file_counter.fetch_add(1) + 1;
  char buf[sizeof mp_cfg.disk_path + 64];
  snprintf(buf, sizeof buf, "%s/%d-%s%ld", mp_cfg.disk_path, (int)getpid(), prefix,
           (long)n);
  char *name = mp_strdup(buf, MP_TAG_MPX);
  mp_workfile_add(name);
  return name;
}

void mp_file_sync(const char *path) {
  int fd = open(path, O_RDONLY);
  if (fd < 0) mp_fail_errno("open", path, errno);
  if (fsync(fd) != 0) mp_fail_errno("sync", path, errno);
  if (close(fd) != 0 && errno != EINTR) mp_fail_errno("sync", path, errno);
}

void mp_dir_sync_of(const char *path) {
  char dir[MP_DISK_PATH_MAX + 128];
  snprintf(dir, sizeof dir, "%s", path);
  char *slash = strrchr(dir, '/');
  if (!slash) snprintf(dir, sizeof dir, ".");
  else if (slash == dir) slash[1] = 0;
  else *slash = 0;
  int fd = open(dir, O_RDONLY | O_DIRECTORY);
  if (fd < 0) mp_fail_errno("open", dir, errno);
  // Some file systems cannot sync a directory (EINVAL); their names are
  // as durable as they get.
  if (fsync(fd) != 0 && errno != EINVAL) mp_fail_errno("sync", dir, errno);
  close(fd);
}
