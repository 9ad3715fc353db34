// Test environment for number tables on disk: a fresh disk directory on a
// real file system (direct I/O does not work on tmpfs), a small I/O chunk so
// that short ranges already span many chunks, and the raw-I/O flag.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "numbers/numbers.h"
#include "oracle.h"
#include "run_process.h"

enum class Store { Ram, Disk, DiskRaw };

inline const char *store_name(Store s) {
  return s == Store::Ram ? "ram" : s == Store::Disk ? "disk" : "disk+raw";
}

// Sets up and restores the library settings around one test.
class TableEnv {
 public:
  std::string dir;

  void setup(const std::string &name, int64_t chunk_limbs) {
    saved_chunk_ = mp_cfg.io_chunk;
    saved_buf_ = mp_cfg.io_buf_size;
    saved_raw_ = mp_cfg.raw_io;
    saved_threshold_ = mp_cfg.disk_threshold;
    dir = make_test_dir(name);
    mp_set_disk(dir.c_str(), int64_t(1) << 40);
    set_chunk(chunk_limbs);
  }
  void set_chunk(int64_t chunk_limbs) {
    mp_cfg.io_chunk = chunk_limbs;
    mp_cfg.io_buf_size = 8 * chunk_limbs;
  }
  // Files left in the disk directory (every table should have been cleared).
  std::vector<std::string> files() const { return list_dir(dir); }
  void teardown() {
    mp_cfg.io_chunk = saved_chunk_;
    mp_cfg.io_buf_size = saved_buf_;
    mp_cfg.raw_io = saved_raw_;
    mp_cfg.disk_threshold = saved_threshold_;
    mp_set_disk("", 0);
    remove_tree(dir);
  }

 private:
  int64_t saved_chunk_ = 0, saved_buf_ = 0, saved_threshold_ = 0;
  int saved_raw_ = 0;
};

// A table of the given storage holding v (mp_cfg.raw_io must already match).
inline void table_from(mp_table *t, const Limbs &v, bool disk) {
  int64_t n = (int64_t)v.size();
  if (disk) mpt_new_disk(t, n);
  else mpt_new_ram(t, n);
  mp_handle h;
  mpt_open(&h, t, MP_ACCESS_WRITE);
  mpt_write(&h, v.data(), 0, n);
  mpt_close(&h);
}

// All len limbs of a table.
inline Limbs table_limbs(mp_table *t) {
  Limbs v(t->len);
  mp_handle h;
  mpt_open(&h, t, MP_ACCESS_READ);
  mpt_read(&h, v.data(), 0, t->len);
  mpt_close(&h);
  return v;
}

// Bytes moved by the transfers since construction.
struct IoCount {
  uint64_t r0 = mp_disk_read.load(), w0 = mp_disk_written.load();
  uint64_t read() const { return mp_disk_read.load() - r0; }
  uint64_t written() const { return mp_disk_written.load() - w0; }
};
