// Buffers, request slots and transfers shared by the steps of the disk
// transform (ntt_disk.cpp, ntt_disk_steps.cpp).
#pragma once
#include "nttmul/ntt_internal.h"

// words 64-bit words aligned to 4096 bytes (tag "nttdisk"), as raw I/O
// needs; out of memory is fatal.  Freed with ntt_disk_free.
uint64_t *ntt_disk_alloc(int64_t words);
void ntt_disk_free(void *p);
// n request slots (tag "mpx"), all null.  wait: waits for and clears every
// slot; free: waits, then frees the array.
mp_io_req **ntt_disk_slots_new(int64_t n);
void ntt_disk_slots_wait(mp_io_req **slots, int64_t n);
void ntt_disk_slots_free(mp_io_req **slots, int64_t n);
// mpt_read_async / mpt_write_async of n limbs; null for n <= 0, and no
// request record is fatal.
mp_io_req *ntt_disk_read_async(mp_handle *h, mp_limb *buf, int64_t i, int64_t n);
mp_io_req *ntt_disk_write_async(mp_handle *h, const mp_limb *buf, int64_t i,
                                int64_t n);
// Pool workers for items independent pieces of work.
int ntt_disk_workers(int64_t items, mp_threads threads);
