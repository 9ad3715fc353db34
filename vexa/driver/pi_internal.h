// Internal header of the driver unit.
#pragma once
#include "driver/vexa.h"

#define VX_UNIT "vexa"

// What the digest line that ends a checkpoint's text says about it (line:
// where that line is or would be).
enum { PI_TEXT_INTACT, PI_TEXT_UNGUARDED, PI_TEXT_EDITED, PI_TEXT_CUT };
int pi_state_text_check(const char *text, int64_t len, int *line);

// After a restart has loaded its checkpoint (path) and before it makes any
// file: refuses, with one line, a checkpoint older than another one of the
// same computation beside it, then removes the files the dead run left in
// the checkpoint's directory that the checkpoint does not name.  named:
// the files it names.
void pi_restart_cleanup(const char *path, const PiState *st, char *const *named, int n_named);
// A restart leaves a marker beside its checkpoint while it runs, so that
// the cleanup of a later restart from the same checkpoint knows its files
// if it dies before it writes a checkpoint of its own; unmark removes it.
void pi_restart_mark(const char *path);
void pi_restart_unmark();
