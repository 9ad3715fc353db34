// The background I/O thread: executes queued reads, writes and copies one at
// a time in queue order, so that a read queued after a write to the same
// place sees the written data.
#include <pthread.h>

#include <cerrno>
#include <cstring>

#include "tables/tables_internal.h"

namespace {

// One mutex and one condition for everything: the thread waits for work,
// issuers wait for their request; every change broadcasts.
pthread_mutex_t io_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t io_cond = PTHREAD_COND_INITIALIZER;
mp_io_req *io_head = nullptr;
mp_io_req *io_tail = nullptr;
bool io_started = false;
pthread_t io_thread_id;

void *mpt_io_thread(void *);

// Called with io_lock held.
void start_io_thread() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  int err = pthread_create(&io_thread_id, &attr, mpt_io_thread, nullptr);
  pthread_attr_destroy(&attr);
  if (err != 0) mp_fail("cannot start the I/O thread: %s", strerror(err));
  io_started = true;
}

void *mpt_io_thread(void *) {
  for (;;) {
    pthread_mutex_lock(&io_lock);
    while (!io_head) pthread_cond_wait(&io_cond, &io_lock);
    mp_io_req *req = io_head;
    io_head = req->next;
    if (!io_head) io_tail = nullptr;
    pthread_mutex_unlock(&io_lock);

    bool stop = false;
    switch (req->op) {
      case MP_IO_READ: {
        int64_t r = mp_pread(req->fd, req->buf, req->size, req->offset);
        if (r != req->size) mp_fail_fd("read", req->fd, r < 0 ? errno : 0);
        break;
      }
      case MP_IO_WRITE:
        if (mp_pwrite(req->fd, req->buf, req->size, req->offset) != req->size)
          mp_fail_fd("write", req->fd, errno);
        break;
      case MP_IO_COPY:
        memcpy(req->buf, req->src, req->size);
        break;
      case MP_IO_STOP:
        stop = true;
        break;
      default:
        VX_FATAL("unknown I/O request %d\n", (int)req->op);
    }

    pthread_mutex_lock(&io_lock);
    req->done = 1;
    if (stop) {
      // Requests queued behind the stop still get served.
      io_started = false;
      if (io_head) start_io_thread();
    }
    pthread_cond_broadcast(&io_cond);
    pthread_mutex_unlock(&io_lock);
    if (stop) return nullptr;
  }
}

}  // namespace

mp_io_req *mpt_new_io_req(int op, int fd, void *buf, int64_t size,
                          int64_t offset, const void *src) {
  mp_io_req *req = (mp_io_req *)mp_malloc(sizeof(mp_io_req), MP_TAG_MPX);
  req->op = op;
  req->fd = fd;
  req->buf = buf;
  req->size = size;
  req->offset = offset;
  req->src = src;
  req->done = 0;
  req->next = nullptr;
  pthread_mutex_lock(&io_lock);
  if (!io_started) start_io_thread();
  if (io_tail) io_tail->next = req;
  else io_head = req;
  io_tail = req;
  pthread_cond_broadcast(&io_cond);
  pthread_mutex_unlock(&io_lock);
  return req;
}

mp_io_req *mpt_read_async(mp_handle *h, mp_limb *buf, int64_t i, int64_t n) {
  if (n == 0) return nullptr;
  mp_table *t = h->tab;
  if (mpt_on_disk(t))
    return mpt_new_io_req(MP_IO_READ, h->fd, buf, 8 * n,
                          MP_FILE_DATA_OFFSET + 8 * i, nullptr);
  return mpt_new_io_req(MP_IO_COPY, -1, buf, 8 * n, 0, t->limbs + i);
}

mp_io_req *mpt_write_async(mp_handle *h, const mp_limb *buf, int64_t i,
                           int64_t n) {
  if (n == 0) return nullptr;
  mp_table *t = h->tab;
  // The I/O thread only reads buf for a write.
  if (mpt_on_disk(t))
    return mpt_new_io_req(MP_IO_WRITE, h->fd, const_cast<mp_limb *>(buf),
                          8 * n, MP_FILE_DATA_OFFSET + 8 * i, nullptr);
  return mpt_new_io_req(MP_IO_COPY, -1, t->limbs + i, 8 * n, 0, buf);
}

void mpt_io_wait(mp_io_req *req) {
  if (!req) return;
  pthread_mutex_lock(&io_lock);
  while (!req->done) pthread_cond_wait(&io_cond, &io_lock);
  pthread_mutex_unlock(&io_lock);
  mp_free(req, MP_TAG_MPX);
}
