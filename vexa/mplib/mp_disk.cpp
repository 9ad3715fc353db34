// The disk directory and the names of the files the library creates in it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "mp_internal.h"

char mp_disk_path[1024];
static std::atomic<int64_t> file_counter{0};

void mp_set_disk(const char *path, int64_t size) {
  if (size == 0) {
    mp_disk_size = 0;
    return;
  }
  snprintf(mp_disk_path, sizeof mp_disk_path, "%s", path);
  // Create every directory along the path; existing ones are fine and any
  // real problem shows when the first file is created.
  char buf[sizeof mp_disk_path + 2];
  snprintf(buf, sizeof buf, "%s/", mp_disk_path);
  for (char *p = buf + 1; *p; p++) {
    if (*p != '/') continue;
    *p = '\0';
    mkdir(buf, 0777);
    *p = '/';
  }
  mp_disk_size = size;
}

char *mp_new_filename(const char *prefix) {
  int64_t n = file_counter.fetch_add(1) + 1;
  char buf[sizeof mp_disk_path + 64];
  snprintf(buf, sizeof buf, "%s/%d-%s%ld", mp_disk_path, (int)getpid(), prefix,
           (long)n);
  return mp_strdup(buf, MP_TAG_MPX);
}
