// Sequential streams over a table: reading from the bottom up, writing from
// the top down.  A RAM table is its own buffer; a disk table is moved
// through one aligned buffer of at most an I/O chunk.
#include "tables/tables_internal.h"
#include "tables/mpt_chunk.h"

void mpt_stream_open_read(mp_stream *s, mp_table *t) {
  mpt_open(&s->hd, t, MP_ACCESS_READ);
  s->buf_pos = 0;
  s->pos = 0;
  if (!mpt_on_disk(t)) {
    s->buf = t->limbs;
    s->buf_size = t->len;
    s->buf_len = t->len;
    return;
  }
  s->buf_size = mpt_chunk_len(t->len);
  s->buf = mpt_chunk_buf(s->buf_size);
  s->buf_len = 0;
}

void mpt_seq_fill(mp_stream *s) {
  VX_ASSERT(mpt_on_disk(s->hd.tab));
  int64_t len = s->hd.tab->len - s->pos;
  if (len > s->buf_size) len = s->buf_size;
  VX_ASSERT(len > 0);
  mpt_read(&s->hd, s->buf, s->pos, len);
  s->buf_len = len;
  s->pos += len;
  s->buf_pos = 0;
}

void mpt_stream_close(mp_stream *s) {
  if (mpt_on_disk(s->hd.tab)) mpt_chunk_free(s->buf);
  s->buf = nullptr;
  mpt_close(&s->hd);
}

void mpt_stream_open_write_rev(mp_stream *s, mp_table *t) {
  mpt_open(&s->hd, t, MP_ACCESS_WRITE);
  s->pos = 0;
  s->buf_len = t->len;
  if (!mpt_on_disk(t)) {
    s->buf = t->limbs;
    s->buf_size = t->len;
    s->buf_pos = t->len;
    return;
  }
  s->buf_size = mpt_chunk_len(t->len);
  s->buf = mpt_chunk_buf(s->buf_size);
  s->buf_pos = s->buf_size;
}

void mpt_stream_put_rev(mp_stream *s, mp_limb v) {
  VX_DASSERT(s->buf_pos > 0);
  s->buf[--s->buf_pos] = v;
  if (s->buf_pos == 0) mpt_stream_flush_rev(s);
}

void mpt_stream_flush_rev(mp_stream *s) {
  if (!mpt_on_disk(s->hd.tab)) return;
  int64_t k = s->buf_size - s->buf_pos;
  if (k <= 0) return;
  mpt_write(&s->hd, s->buf + s->buf_pos, s->buf_len - k, k);
  s->buf_len -= k;
  s->buf_pos = s->buf_size;
}

void mpt_stream_close_write_rev(mp_stream *s) {
  mpt_stream_flush_rev(s);
  if (mpt_on_disk(s->hd.tab)) mpt_chunk_free(s->buf);
  s->buf = nullptr;
  mpt_close(&s->hd);
}
