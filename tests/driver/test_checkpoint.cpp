// Checkpoints: written at every disk merge and stage, resumed after a
// SIGKILL at each kind of point with the same digits, read back with every
// field checked, and refused with one line when they do not describe a
// state of the run.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <algorithm>
#include <functional>
#include <map>
#include <regex>
#include <sys/stat.h>

#include "pi_run_util.h"

namespace {

// Ramanujan to 300000 digits in 256 KiB on one thread has disk level 1: two checkpoints at
// level-1 merges, one at the root merge, then one per stage (6 in all).
const std::vector<std::string> RUN = {"-T", "1", "-a", "rama", "-m", "256k", "-p", "work", "-o", "pi.txt"};
constexpr int64_t DIGITS = 300000;
constexpr int SAVES = 6;
// Chudnovsky with two worker threads: disk level 0, the root merge is the
// only checkpoint of binary splitting.
const std::vector<std::string> RUN_CHUD = {"-T", "2", "-m", "256k", "-p", "work", "-o", "pi.txt"};

std::vector<std::string> with(std::vector<std::string> a, std::vector<std::string> b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Checkpoint, RunSavesAfterMergesAndStagesAndCleansUp) {
  std::string dir = make_test_dir("ckpt-run");
  ProcessResult r = run_vexa(with({"-v", "-v"}, with(RUN, {std::to_string(DIGITS)})), dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Depth=16, disk_level=1\n"), std::string::npos) << r.out;
  size_t n = 0, at = 0, compute = r.out.find("Compute P, Q\n");
  size_t first = r.out.find("Saving state to 'work/");
  while ((at = r.out.find("Saving state to 'work/", at)) != std::string::npos) n++, at++;
  EXPECT_EQ(n, (size_t)SAVES);
  EXPECT_LT(first, compute);   // the disk merges save too
  expect_pi_digits(dir + "/pi.txt", DIGITS);
  EXPECT_TRUE(list_dir(dir + "/work").empty());
  remove_tree(dir);
}

struct KillCase {
  const std::vector<std::string> *run;
  int kill_after;       // checkpoint after which the first run dies
  int kill_again;       // and the restarted run (0: runs to the end)
  const char *resumes;  // the first stage line of the finishing run
  const char *skipped;  // a line it must not print
};

void kill_and_resume(const std::vector<KillCase> &cases) {
  for (const KillCase &c : cases) {
    SCOPED_TRACE("kill after checkpoint " + std::to_string(c.kill_after) + ", then " +
                 std::to_string(c.kill_again));
    std::string dir = make_test_dir("ckpt-kill");
    const std::vector<std::string> &run = *c.run;
    ProcessResult k = run_driver_child(with(run, {std::to_string(DIGITS)}), dir, c.kill_after);
    ASSERT_EQ(k.status, 128 + SIGKILL) << k.err;
    std::vector<std::string> states = state_files(dir + "/work");
    ASSERT_EQ(states.size(), 1u);
    if (c.kill_again) {
      k = run_driver_child(with(run, {"restart", "work/" + states[0]}), dir, c.kill_again);
      ASSERT_EQ(k.status, 128 + SIGKILL) << k.err;
      states = state_files(dir + "/work");
      ASSERT_EQ(states.size(), 1u);
    }
    std::string path = "work/" + states[0];
    std::string text = read_file(dir + "/" + path);
    double duration = atof(state_value(text, "duration").c_str());
    EXPECT_GT(duration, 0);
    std::vector<std::string> named = state_named_files(text);
    EXPECT_FALSE(named.empty());

    ProcessResult r = run_vexa(with(run, {"restart", path}), dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Loading state\n"), std::string::npos);
    EXPECT_NE(r.out.find(c.resumes), std::string::npos) << r.out;
    if (c.skipped) {
      EXPECT_EQ(r.out.find(c.skipped), std::string::npos) << r.out;
    }
    EXPECT_GE(seconds_after(r.out, "Total time (base 10 result)"), duration);
    expect_pi_digits(dir + "/pi.txt", DIGITS);
    // The checkpoint, everything it named and the working files the killed
    // processes left are gone.
    EXPECT_FALSE(path_exists(dir + "/" + path));
    for (auto &f : named) EXPECT_FALSE(path_exists(f[0] == '/' ? f : dir + "/" + f)) << f;
    EXPECT_TRUE(list_dir(dir + "/work").empty());
    remove_tree(dir);
  }
}

TEST(Checkpoint, KilledDuringBinarySplittingResumes) {
  kill_and_resume({
      {&RUN, 1, 0, "Binary Splitting\n", nullptr},        // a level-1 merge
      {&RUN, 1, 1, "Binary Splitting\n", nullptr},        // and the next one after a restart
      {&RUN_CHUD, 1, 0, "Binary Splitting\n", nullptr},   // the root merge, with threads
  });
}

TEST(Checkpoint, KilledBetweenStagesResumes) {
  kill_and_resume({
      {&RUN, 4, 0, "Division\n", "Binary Splitting"},
      {&RUN, 5, 0, "Sqrt\n", "Division"},
      {&RUN, 6, 0, "Base conversion\n", "Total time (binary result)"},
      {&RUN_CHUD, 2, 0, "Division\n", "Binary Splitting"},
  });
}

// A checkpoint names its files by absolute path: a run started with a
// relative -p resumes from another working directory.
TEST(Checkpoint, ResumesFromAnotherDirectory) {
  std::string dir = make_test_dir("ckpt-cwd");
  std::string sub = dir + "/first";
  ASSERT_EQ(mkdir(sub.c_str(), 0777), 0);
  ProcessResult k = run_driver_child(with(RUN, {std::to_string(DIGITS)}), sub, 1);
  ASSERT_EQ(k.status, 128 + SIGKILL) << k.err;
  std::vector<std::string> states = state_files(sub + "/work");
  ASSERT_EQ(states.size(), 1u);
  std::vector<std::string> named = state_named_files(read_file(sub + "/work/" + states[0]));
  ASSERT_FALSE(named.empty());
  for (auto &f : named) EXPECT_EQ(f[0], '/') << f;
  ProcessResult r = run_vexa({"-T", "1", "-a", "rama", "-m", "256k", "-p", "first/work", "-o",
                              "pi.txt", "restart", "first/work/" + states[0]},
                             dir);
  ASSERT_EQ(r.status, 0) << r.err;
  expect_pi_digits(dir + "/pi.txt", DIGITS);
  EXPECT_TRUE(list_dir(sub + "/work").empty());
  remove_tree(dir);
}

// ---------------------------------------------------------------------------
// The file itself, in process
// ---------------------------------------------------------------------------

class StateFile : public ::testing::Test {
 protected:
  std::string dir;
  RunConfig saved_cfg = pi_cfg;
  void SetUp() override {
    dir = make_test_dir("ckpt-file");
    mp_set_disk(dir.c_str(), int64_t(1) << 40);
    pi_cfg.disk_in_use = 1;
  }
  void TearDown() override {
    pi_cfg = saved_cfg;
    mp_set_disk("", 0);
    remove_tree(dir);
  }
};

void small_entry(BsEntry *e, int64_t v, bool with_g) {
  bs_entry_init(e);
  mpz_set_si(&e->P, -v);
  mpz_set_ui(&e->Q, (uint64_t)v + 1000);
  e->Q_fac.pairs[0] = {(uint64_t)v + 2, 1};
  e->Q_fac.len = 1;
  e->Q_fac_present = 1;
  if (with_g) {
    mpz_set_ui(&e->G, (uint64_t)v + 7);
    e->G_fac.pairs[0] = {3, (uint64_t)v};
    e->G_fac.len = 1;
    e->G_present = 1;
  }
}

// Value of a one-limb integer, signed.
int64_t small_value(mp_int *z) {
  if (z->len == 0) return 0;
  EXPECT_EQ(z->len, 1);
  int64_t v = (int64_t)mpt_get(z, 0);
  return z->negative ? -v : v;
}

void clear_state(PiState *st) {
  for (int i = 0; i < st->bs.bs_stack_len; i++) bs_entry_clear(&st->bs.bs_stack[i]);
  st->bs.bs_stack_len = 0;
  mpf_clear(&st->P);
  mpf_clear(&st->Q);
}

TEST_F(StateFile, MergeCheckpointListsTheReplacementAndLoadsBack) {
  PiState *st = new PiState, *back = new PiState;
  pi_init(st, 1000, PI_FORMULA_CHUDNOVSKY);
  int64_t n = pi_terms(pi_work_prec(1000), PI_FORMULA_CHUDNOVSKY);
  BsState *s = &st->bs;
  for (int i = 0; i < 5; i++) small_entry(&s->bs_stack[i], i + 1, i != 4);
  s->bs_stack_len = 5;
  s->frame_stack[0] = BsFrame{0, n, 0, n / 2, BS_BEGIN, 0, 0};
  s->frame_stack[1] = BsFrame{n / 2, n, 0, n - 10, BS_RIGHT_DONE, 0, 0};
  s->frame_stack_len = 2;
  s->state = BS_LEFT_DONE;
  s->bs_level = 1;
  BsEntry repl;
  small_entry(&repl, 99, true);
  const char *saved = pi_save_state(st, &repl, 2, nullptr, nullptr);
  ASSERT_NE(saved, nullptr);
  std::string path = saved;
  ASSERT_EQ(std::string(state_file_name), path);
  std::string text = read_file(path);
  EXPECT_EQ(text.rfind("# Pi computation state\nversion=1\nn_digits=1000\nformula=0\n"
                       "pi_state=0\ntask_index=0\ntask_count=1\nduration=", 0), 0u) << text;
  EXPECT_EQ(state_value(text, "bs_stack_len"), "4");
  EXPECT_NE(text.find("# bs_stack 3\n"), std::string::npos);
  EXPECT_EQ(text.find("# bs_stack 4\n"), std::string::npos);

  pi_load_state(back, path.c_str());
  EXPECT_EQ(pi_n_digits, 1000);
  ASSERT_EQ(back->bs.bs_stack_len, 4);
  ASSERT_EQ(back->bs.frame_stack_len, 2);
  EXPECT_EQ(back->bs.state, BS_LEFT_DONE);
  EXPECT_EQ(back->bs.bs_level, 1);
  EXPECT_EQ(back->bs.frame_stack[1].c, n - 10);
  EXPECT_EQ(back->bs.frame_stack[1].next_state, BS_RIGHT_DONE);
  const int64_t want[4] = {1, 2, 99, 5};
  for (int j = 0; j < 4; j++) {
    BsEntry *e = &back->bs.bs_stack[j];
    EXPECT_EQ(small_value(&e->P), -want[j]);
    EXPECT_EQ(small_value(&e->Q), want[j] + 1000);
    EXPECT_EQ(e->G_present, j != 3);
    if (e->G_present) {
      EXPECT_EQ(small_value(&e->G), want[j] + 7);
    }
    ASSERT_TRUE(facset_on_disk(&e->Q_fac));
    FacReader rd;
    facset_read_open(&rd, &e->Q_fac);
    EXPECT_EQ(facset_read(&rd).prime, (uint64_t)want[j] + 2);
    facset_read_close(&rd);
  }
  // The loaded records own the same files as the saved ones: release the
  // saved records' claims without deleting, then let the loaded ones go.
  clear_state(back);
  bs_entry_clear(&repl);
  for (int i = 0; i < 5; i++) bs_entry_clear(&s->bs_stack[i]);
  s->bs_stack_len = 0;
  unlink(path.c_str());
  mp_free(state_file_name, MP_TAG_MPX);
  state_file_name = nullptr;
  EXPECT_TRUE(list_dir(dir).empty());
  delete st;
  delete back;
}

// A valid fresh stage-0 state of 1000 digits, line by line.
std::vector<std::string> fresh_state(int version) {
  int64_t n = pi_terms(pi_work_prec(1000), PI_FORMULA_CHUDNOVSKY);
  std::vector<std::string> l = {"# Pi computation state"};
  if (version) l.push_back("version=1");
  l.insert(l.end(), {"n_digits=1000", "formula=0", "pi_state=0"});
  if (version)
    l.insert(l.end(), {"task_index=0", "task_count=1", "duration=1.5", "disk_read=0",
                       "disk_written=0"});
  l.insert(l.end(), {"state=0", "frame_stack_len=1", "# frame 0", "a=0",
                     "b=" + std::to_string(n), "need_g=0", "c=0", "next_state=0"});
  if (version) l.insert(l.end(), {"stack_offset=0", "level=0"});
  l.insert(l.end(), {"# end frames", "bs_level=0", "bs_stack_len=0"});
  return l;
}

// A version-0 file whose frame carries the lines only version 1 writes.
std::vector<std::string> with_new_frame_lines(std::vector<std::string> l) {
  for (size_t i = 0; i < l.size(); i++)
    if (l[i].rfind("next_state=", 0) == 0) {
      l.insert(l.begin() + i + 1, {"stack_offset=0", "level=0"});
      break;
    }
  return l;
}

std::string joined(const std::vector<std::string> &l) {
  std::string s;
  for (auto &x : l) s += x + "\n";
  return s;
}

// Replaces the line starting with "key=" (must exist).
std::vector<std::string> edit(std::vector<std::string> l, const std::string &key,
                              const std::string &line) {
  for (auto &x : l)
    if (x.rfind(key + "=", 0) == 0) {
      x = line;
      return l;
    }
  ADD_FAILURE() << "no " << key;
  return l;
}

void write_text(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST_F(StateFile, BadCheckpointsAreRefusedWithOneLine) {
  // Files of the wrong kind: a float named where an integer is expected and
  // the reverse.
  mp_float x;
  mpf_init(&x);
  mpf_set_ui(&x, 5);
  mpf_save(&x);
  std::string float_file = x.filename;
  mp_int z;
  mpz_init(&z);
  mpz_set_ui(&z, 5);
  mpz_save(&z);
  std::string int_file = z.filename;
  std::vector<std::string> entry_state = {
      "version=1",  "n_digits=1000",   "formula=0",       "pi_state=0", "task_index=0",
      "task_count=1", "duration=0",    "disk_read=0",     "disk_written=0", "state=0",
      "frame_stack_len=0", "bs_level=0", "bs_stack_len=1", "G_present=0", "Q_fac_present=0",
      "P=" + int_file, "Q=" + float_file};
  std::vector<std::string> stage1 = {"version=1", "n_digits=1000", "formula=0", "pi_state=1",
                                     "task_index=0", "task_count=1", "duration=0",
                                     "disk_read=0", "disk_written=0", "P=" + int_file,
                                     "Q=" + int_file};
  auto v1 = fresh_state(1);
  struct Case {
    std::string text;
    const char *message;   // regex of the one line
  } cases[] = {
      {joined(edit(v1, "state", "state=7")), ":[0-9]+: state=7 is out of range"},
      {joined(edit(v1, "state", "state=1")), "split point c=0 outside"},
      {joined(edit(v1, "frame_stack_len", "frame_stack_len=65")), "frame_stack_len=65 is out"},
      {joined(edit(v1, "b", "b=1000000")), "b=1000000 is out of range"},
      {joined(edit(v1, "next_state", "next_state=-1")), "next_state=-1 is out of range"},
      {joined(edit(v1, "level", "level=40")), "level=40 is out of range"},
      {joined(edit(v1, "bs_level", "bs_level=40")), "bs_level=40 is out of range"},
      {joined(edit(v1, "bs_stack_len", "bs_stack_len=65")), "bs_stack_len=65 is out of range"},
      {joined(edit(v1, "pi_state", "pi_state=5")), "unsupported state: 5"},
      {joined(edit(v1, "n_digits", "n_digits=0")), "n_digits=0 is out of range"},
      {joined(edit(v1, "formula", "formula=2")), "formula=2 is out of range"},
      {joined(edit(v1, "task_index", "task_index=3")), "task 3 of 1"},
      {joined(edit(v1, "duration", "duration=abc")), ":8: Syntax error"},
      {joined(edit(v1, "a", "b=0")), ":14: Syntax error"},
      {joined(v1).substr(0, joined(v1).size() - 1), ":[0-9]+: Syntax error"},   // no newline
      {joined(edit(v1, "version", "version=9")), "unsupported version 9"},
      // A version-0 file whose frames carry the newer lines.
      {joined(with_new_frame_lines(fresh_state(0))), ":13: Syntax error"},
      {joined(entry_state), "not a floating-point|not an integer number file"},
      {joined(edit(entry_state, "Q", "Q=" + int_file)), "named twice"},
      {joined(edit(entry_state, "Q", "Q=" + dir + "/missing")), "missing: No such file"},
      {joined(stage1), "not a floating-point number file"},
  };
  std::string path = dir + "/bad-state";
  for (const Case &c : cases) {
    write_text(path, c.text);
    PiState *st = new PiState;
    EXPECT_EXIT(pi_load_state(st, path.c_str()), ::testing::ExitedWithCode(1),
                std::string("^") + std::regex_replace(path, std::regex("[.]"), "\\.") +
                    ".*(" + c.message + ")[^\n]*\n$")
        << c.text;
    delete st;
  }
  unlink(path.c_str());
  mpf_clear(&x);
  mpz_clear(&z);
}

// A checkpoint written by a process with the same id (ids come round again):
// the names this process makes afterwards must not be the names it adopted.
TEST_F(StateFile, AdoptedNamesAreNotMadeAgain) {
  mp_float x;
  mpf_init(&x);
  mpf_set_ui(&x, 5);
  mpf_save(&x);
  char *probe = mp_new_filename("mpt");
  long now = atol(strrchr(probe, 't') + 1);
  mp_free(probe, MP_TAG_MPX);
  std::string ahead = dir + "/" + std::to_string(getpid()) + "-mpt" + std::to_string(now + 50);
  ASSERT_EQ(mpt_rename(&x, ahead.c_str()), 0);
  std::string path = dir + "/" + std::to_string(getpid()) + "-state" + std::to_string(now + 20);
  write_text(path, "version=1\nn_digits=1000\nformula=0\npi_state=2\ntask_index=0\n"
                   "task_count=1\nduration=0\ndisk_read=0\ndisk_written=0\nQ=" + ahead + "\n");
  PiState *st = new PiState;
  pi_load_state(st, path.c_str());
  char *next = mp_new_filename("mpt");
  EXPECT_GT(atol(strrchr(next, 't') + 1), now + 50) << next;
  mp_free(next, MP_TAG_MPX);
  // The loaded record owns the file now; x only names it.
  mp_mem_account(MP_ROW_DISK, -8 * x.size);
  mp_free(x.filename, MP_TAG_MPX);
  mpf_clear(&st->Q);
  unlink(path.c_str());
  EXPECT_TRUE(list_dir(dir).empty());
  delete st;
}

TEST(Checkpoint, VersionZeroFileRunsTheComputation) {
  std::string dir = make_test_dir("ckpt-v0");
  mkdir((dir + "/work").c_str(), 0777);
  write_text(dir + "/work/old-state", joined(fresh_state(0)));
  // Without a disk path the checkpoint's files could be consumed with no
  // newer checkpoint to replace it: refused, the file stays.
  ProcessResult r = run_vexa({"restart", "work/old-state"}, dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Disk path must be set\n");
  r = run_vexa({"-p", "work", "-o", "pi.txt", "restart", "work/old-state"}, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  expect_pi_digits(dir + "/pi.txt", 1000);
  EXPECT_TRUE(list_dir(dir + "/work").empty());
  remove_tree(dir);
}

}  // namespace

// ---------------------------------------------------------------------------
// Damaged and edited checkpoints: refused before anything changes
// ---------------------------------------------------------------------------

namespace {

// Every file of dir with its contents.
std::map<std::string, std::string> snapshot(const std::string &dir) {
  std::map<std::string, std::string> m;
  for (auto &n : list_dir(dir)) m[n] = read_file(dir + "/" + n);
  return m;
}

void put_byte(const std::string &path, int64_t at, int value) {
  int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << path;
  unsigned char b = (unsigned char)value;
  ASSERT_EQ(pwrite(fd, &b, 1, at), 1);
  close(fd);
}

int get_byte(const std::string &path, int64_t at) {
  std::string s = read_file(path);
  return at < (int64_t)s.size() ? (unsigned char)s[at] : -1;
}

// The text with every digest line removed: what an older writer wrote.
std::string without_sums(const std::string &text) {
  std::istringstream in(text);
  std::string line, out;
  while (std::getline(in, line))
    if (line.rfind("# file ", 0) != 0 && line.rfind("# text ", 0) != 0) out += line + "\n";
  return out;
}

// The line of the first "key=" replaced by key=value.
std::string with_field(const std::string &text, const std::string &key, const std::string &value) {
  size_t at = text.rfind(key + "=", 0) == 0 ? 0 : text.find("\n" + key + "=");
  EXPECT_NE(at, std::string::npos) << key;
  if (at == std::string::npos) return text;
  if (at) at++;
  size_t end = text.find('\n', at);
  return text.substr(0, at) + key + "=" + value + text.substr(end);
}

// The text with key's value changed: to v when v is not its value (v >= 0),
// else to the value plus v (or minus v where that would go below 0).
std::string other_value(const std::string &text, const std::string &key, int v) {
  long now = atol(state_value(text, key).c_str());
  long to = v >= 0 ? (now != v ? v : v - 1) : (now + v >= 0 ? now + v : now - v);
  EXPECT_NE(to, now) << key;
  return with_field(text, key, std::to_string(to));
}

struct Fault {
  const char *what;
  int checkpoint;      // after which save of RUN the run was killed
  // Changes the copy of the work directory; path is the checkpoint.
  std::function<void(const std::string &path, const std::string &text)> apply;
  const char *message;   // regex of what the line says
};

TEST(CheckpointIntegrity, EveryFaultIsRefusedAndNothingChanges) {
  auto named = [](const std::string &text, const std::string &key) {
    return state_value(text, key);
  };
  auto flip = [](const std::string &file, int64_t at, int mask) {
    put_byte(file, at, get_byte(file, at) ^ mask);
  };
  auto rewrite = [](const std::string &path, const std::string &text) { write_text(path, text); };
  const std::string damaged = "damaged or replaced since the checkpoint was written";
  const std::string edited = "has been edited or damaged";
  std::vector<Fault> faults = {
      // One changed byte in each kind of named file and field of a header.
      {"a limb of P", 1, [&](auto &, auto &t) { flip(named(t, "P"), 4096 + 13, 0x10); }, ""},
      {"the sign of P", 1, [&](auto &, auto &t) { flip(named(t, "P"), 32, 1); }, ""},
      {"the length of Q", 1, [&](auto &, auto &t) { flip(named(t, "Q"), 8, 1); }, ""},
      {"a limb of G", 1, [&](auto &, auto &t) { flip(named(t, "G"), 4096, 0x80); }, ""},
      {"a power in Q_fac raised by one", 1,
       [&](auto &, auto &t) {
         std::string q = named(t, "Q_fac");
         put_byte(q, 4097, get_byte(q, 4097) + 1);
       }, ""},
      {"a factor-set byte 0xff", 1, [&](auto &, auto &t) { put_byte(named(t, "G_fac"), 4100, 0xff); }, ""},
      {"the pair count of G_fac", 1, [&](auto &, auto &t) { flip(named(t, "G_fac"), 16, 1); }, ""},
      {"a limb of the float Q", 4, [&](auto &, auto &t) { flip(named(t, "Q"), 4096 + 800, 4); }, ""},
      {"the exponent of the float P", 4, [&](auto &, auto &t) { flip(named(t, "P"), 48, 1); }, ""},
      {"the sign of the float Q", 4, [&](auto &, auto &t) { flip(named(t, "Q"), 32, 1); }, ""},
      {"a named file cut short", 1,
       [&](auto &, auto &t) { ASSERT_EQ(truncate(named(t, "P").c_str(), 4096), 0); }, ""},
      // Edited fields of the checkpoint itself.
      {"n_digits", 1, [&](auto &p, auto &t) { rewrite(p, with_field(t, "n_digits", "300100")); }, "edited"},
      {"formula", 4, [&](auto &p, auto &t) { rewrite(p, with_field(t, "formula", "0")); }, "edited"},
      {"pi_state", 4, [&](auto &p, auto &t) { rewrite(p, with_field(t, "pi_state", "2")); }, "edited"},
      {"state to another", 1, [&](auto &p, auto &t) { rewrite(p, other_value(t, "state", 1)); }, "edited"},
      {"state 3", 1, [&](auto &p, auto &t) { rewrite(p, other_value(t, "state", 3)); }, "edited"},
      {"bs_level one lower", 1, [&](auto &p, auto &t) { rewrite(p, other_value(t, "bs_level", -1)); }, "edited"},
      {"a split point", 1, [&](auto &p, auto &t) { rewrite(p, with_field(t, "c", "1")); }, "edited"},
      {"G_present", 1, [&](auto &p, auto &t) { rewrite(p, with_field(t, "G_present", "0")); }, "edited"},
      {"a named file swapped", 1,
       [&](auto &p, auto &t) { rewrite(p, with_field(with_field(t, "P", named(t, "G")), "G", named(t, "P"))); }, "edited"},
      {"the text checksum line dropped", 1,
       [&](auto &p, auto &t) { rewrite(p, t.substr(0, t.rfind("# text "))); }, "checksum line is missing"},
      {"a file checksum line dropped", 1,
       [&](auto &p, auto &t) { size_t a = t.find("# file "); rewrite(p, t.substr(0, a) + t.substr(t.find('\n', a) + 1)); }, "edited"},
      // Checkpoints of an older writer carry no digests: their fields are
      // still checked against each other.
      {"n_digits without digests", 1,
       [&](auto &p, auto &t) { rewrite(p, with_field(without_sums(t), "n_digits", "600000")); }, "frame 0: a=0 b=[0-9]+ need_g=0 is not the range"},
      {"state without digests", 1,
       [&](auto &p, auto &t) { rewrite(p, other_value(without_sums(t), "state", 1)); },
       "split point|does not match the frames|is not a half"},
      {"state 3 without digests", 1,
       [&](auto &p, auto &t) { rewrite(p, other_value(without_sums(t), "state", 3)); },
       "split point|does not match the frames|is not a half|beyond the entries"},
      {"bs_level without digests", 1,
       [&](auto &p, auto &t) { rewrite(p, other_value(without_sums(t), "bs_level", -1)); },
       "bs_level=[0-9]+ does not match the frames"},
      {"a split point without digests", 1,
       [&](auto &p, auto &t) { rewrite(p, with_field(without_sums(t), "c", "7")); },
       "split point c=7"},
      {"formula without digests", 1,
       [&](auto &p, auto &t) { rewrite(p, with_field(without_sums(t), "formula", "0")); },
       "is not the range|is out of range"},
  };
  std::string dir = make_test_dir("ckpt-faults");
  std::map<int, std::string> states;   // checkpoint number -> its path
  for (int at : {1, 4}) {
    std::string sub = dir + "/k" + std::to_string(at);
    mkdir(sub.c_str(), 0777);
    ProcessResult k = run_driver_child(with(RUN, {std::to_string(DIGITS)}), sub, at);
    ASSERT_EQ(k.status, 128 + SIGKILL) << k.err;
    std::vector<std::string> st = state_files(sub + "/work");
    ASSERT_EQ(st.size(), 1u);
    states[at] = "work/" + st[0];
  }
  for (const Fault &f : faults) {
    SCOPED_TRACE(f.what);
    // Checkpoints name their files by absolute path: the fault goes into
    // the run's own directory, which a backup restores afterwards.
    std::string copy = dir + "/k" + std::to_string(f.checkpoint);
    std::string backup = dir + "/backup";
    remove_tree(backup);
    ASSERT_EQ(system(("cp -a '" + copy + "' '" + backup + "'").c_str()), 0);
    std::string path = states[f.checkpoint];
    std::string text = read_file(copy + "/" + path);
    ASSERT_FALSE(text.empty());
    {
      char here[4096];
      ASSERT_NE(getcwd(here, sizeof here), nullptr);
      ASSERT_EQ(chdir(copy.c_str()), 0);
      f.apply(path, text);
      ASSERT_EQ(chdir(here), 0);
    }
    auto before = snapshot(copy + "/work");
    ProcessResult r = run_vexa(with(RUN, {"restart", path}), copy);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // One line, naming the checkpoint (and the damaged file where one is).
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.rfind(path + ":", 0), 0u) << r.err;
    std::string want = *f.message ? f.message : damaged;
    EXPECT_TRUE(std::regex_search(r.err, std::regex(want == "edited" ? edited : want))) << r.err;
    EXPECT_TRUE(snapshot(copy + "/work") == before) << "the work directory changed";
    remove_tree(copy);
    ASSERT_EQ(rename(backup.c_str(), copy.c_str()), 0);
  }
  // The undamaged checkpoints still resume to the right digits.
  for (int at : {1, 4}) {
    std::string sub = dir + "/k" + std::to_string(at);
    ProcessResult r = run_vexa(with(RUN, {"restart", states[at]}), sub);
    ASSERT_EQ(r.status, 0) << r.err;
    expect_pi_digits(sub + "/pi.txt", DIGITS);
  }
  remove_tree(dir);
}

}  // namespace

namespace {

// A kill after a new checkpoint is complete but before the older one is
// deleted leaves both.  The older one is refused (its successor may have
// consumed files it names), naming the newer; the newer one resumes, and
// the restart removes the older one and everything the dead run left.
TEST(CheckpointCleanup, BothCheckpointsLeftByAKill) {
  std::string dir = make_test_dir("ckpt-two");
  pi_kill_keeps_old = 1;
  ProcessResult k = run_driver_child(with(RUN, {std::to_string(DIGITS)}), dir, 2);
  pi_kill_keeps_old = 0;
  ASSERT_EQ(k.status, 128 + SIGKILL) << k.err;
  std::vector<std::string> states = state_files(dir + "/work");
  ASSERT_EQ(states.size(), 2u);
  auto duration = [&](const std::string &s) {
    return atof(state_value(read_file(dir + "/work/" + s), "duration").c_str());
  };
  if (duration(states[0]) > duration(states[1])) std::swap(states[0], states[1]);
  std::string older = "work/" + states[0], newer = "work/" + states[1];
  auto before = snapshot(dir + "/work");
  ProcessResult r = run_vexa(with(RUN, {"restart", older}), dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, older + ": a newer checkpoint of this computation exists: " + newer +
                       " (restart from it, or delete it to resume from this one)\n");
  EXPECT_TRUE(snapshot(dir + "/work") == before);
  r = run_vexa(with(RUN, {"restart", newer}), dir);
  ASSERT_EQ(r.status, 0) << r.err;
  expect_pi_digits(dir + "/pi.txt", DIGITS);
  EXPECT_TRUE(list_dir(dir + "/work").empty());
  remove_tree(dir);
}

// The files of other computations in the same directory stay: those of a
// running process (this one) and those of another stopped run.
TEST(CheckpointCleanup, FilesOfOtherComputationsStay) {
  std::string dir = make_test_dir("ckpt-shared");
  ProcessResult k = run_driver_child(with(RUN, {std::to_string(DIGITS)}), dir, 1);
  ASSERT_EQ(k.status, 128 + SIGKILL) << k.err;
  std::vector<std::string> states = state_files(dir + "/work");
  ASSERT_EQ(states.size(), 1u);
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  std::vector<std::string> foreign;
  for (long pid : {(long)getpid(), (long)gone})
    for (const char *w : {"-mpt7", "-fac8", "-state9", "-state10.tmp"})
      foreign.push_back(std::to_string(pid) + w);
  foreign.push_back("notes.txt");
  for (auto &f : foreign) write_text(dir + "/work/" + f, "x");
  ProcessResult r = run_vexa(with(RUN, {"restart", "work/" + states[0]}), dir);
  ASSERT_EQ(r.status, 0) << r.err;
  expect_pi_digits(dir + "/pi.txt", DIGITS);
  std::vector<std::string> left = list_dir(dir + "/work");
  std::sort(left.begin(), left.end());
  std::sort(foreign.begin(), foreign.end());
  EXPECT_EQ(left, foreign);
  remove_tree(dir);
}

}  // namespace

namespace {

// Starts vexa with the fault shim holding it at call nth of kind op on the
// files whose paths contain match, and kills it there with SIGKILL.
void kill_at_call(const std::vector<std::string> &args, const std::string &dir,
                  const std::string &match, const std::string &op, long nth) {
  std::string mark = dir + "/held";
  pid_t pid = fork();
  if (pid == 0) {
    if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr) ||
        chdir(dir.c_str()) != 0)
      _exit(126);
    setenv("LD_PRELOAD", VEXA_FAULTINJECT, 1);
    setenv("VEXA_FAULT_MATCH", match.c_str(), 1);
    setenv("VEXA_FAULT_OP", op.c_str(), 1);
    setenv("VEXA_FAULT_NTH", std::to_string(nth).c_str(), 1);
    setenv("VEXA_FAULT_STALL", "1", 1);
    setenv("VEXA_FAULT_STALL_MARK", mark.c_str(), 1);
    setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
    exec_bin("vexa", args);
  }
  for (int i = 0; i < 60000 && !path_exists(mark); i++) usleep(1000);
  EXPECT_TRUE(path_exists(mark)) << op << " " << nth << " of '" << match << "' never came";
  kill(pid, SIGKILL);
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
  unlink(mark.c_str());
}

// A restart that dies before it writes a checkpoint of its own (here while
// it writes the result, after the base conversion) leaves files that carry
// its own process id; the next restart from the same checkpoint removes
// them too, and the temporary result file.
TEST(CheckpointCleanup, RestartKilledBeforeItsOwnCheckpoint) {
  std::string dir = make_test_dir("ckpt-rekill");
  ProcessResult k = run_driver_child(with(RUN, {std::to_string(DIGITS)}), dir, SAVES);
  ASSERT_EQ(k.status, 128 + SIGKILL) << k.err;
  std::vector<std::string> states = state_files(dir + "/work");
  ASSERT_EQ(states.size(), 1u);
  std::string path = "work/" + states[0];
  for (int round = 0; round < 2; round++)
    kill_at_call(with(RUN, {"restart", path}), dir, "pi.txt", "write", 1);
  bool temp_left = false;
  for (auto &f : list_dir(dir)) temp_left = temp_left || f.rfind("pi.txt.", 0) == 0;
  EXPECT_TRUE(temp_left) << "the killed restarts left no temporary result";
  ProcessResult r = run_vexa(with(RUN, {"restart", path}), dir);
  ASSERT_EQ(r.status, 0) << r.err;
  expect_pi_digits(dir + "/pi.txt", DIGITS);
  EXPECT_TRUE(list_dir(dir + "/work").empty());
  std::vector<std::string> top = list_dir(dir);
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"pi.txt", "work"}));
  remove_tree(dir);
}

}  // namespace

namespace {

// A kill after the result is complete, just as the last checkpoint is being
// deleted: the checkpoint still names files that exist, and a restart from
// it writes the result again and leaves nothing.
TEST(CheckpointCleanup, KilledAsTheLastCheckpointGoes) {
  std::string dir = make_test_dir("ckpt-last");
  // The unlinks of checkpoints a whole run makes: the last is the final one.
  std::string counts = dir + "/counts";
  pid_t pid = fork();
  if (pid == 0) {
    if (!freopen("/dev/null", "w", stdout) || chdir(dir.c_str()) != 0) _exit(126);
    setenv("LD_PRELOAD", VEXA_FAULTINJECT, 1);
    setenv("VEXA_FAULT_MATCH", "-state", 1);
    setenv("VEXA_FAULT_COUNTS", counts.c_str(), 1);
    setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
    exec_bin("vexa", with(RUN, {std::to_string(DIGITS)}));
  }
  int st = 0;
  waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  std::string c = read_file(counts);
  long unlinks = atol(c.c_str() + c.find("unlink=") + 7);
  ASSERT_EQ(unlinks, SAVES);
  remove_tree(dir);
  dir = make_test_dir("ckpt-last");
  kill_at_call(with(RUN, {std::to_string(DIGITS)}), dir, "-state", "unlink", unlinks);
  expect_pi_digits(dir + "/pi.txt", DIGITS);
  std::vector<std::string> states = state_files(dir + "/work");
  ASSERT_EQ(states.size(), 1u);
  unlink((dir + "/pi.txt").c_str());
  ProcessResult r = run_vexa(with(RUN, {"restart", "work/" + states[0]}), dir);
  ASSERT_EQ(r.status, 0) << r.err;
  expect_pi_digits(dir + "/pi.txt", DIGITS);
  EXPECT_TRUE(list_dir(dir + "/work").empty());
  remove_tree(dir);
}

}  // namespace
