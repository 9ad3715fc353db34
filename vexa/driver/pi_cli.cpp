// Command line, start-up and command dispatch.
#include <getopt.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "facset/facset.h"
#include "pi_internal.h"
#include "threads/threads.h"

RunConfig pi_cfg;

static const char *const usage_lines[] = {
    "Vexarion version 0.9",
    "usage: vexa [options] [n_digits|command] [params]",
    "",
    "Options are:",
    "-m n       Set max memory size to 'n' bytes",
    "-p path    Set disk path (default = no disk use)",
    "-d n       Set max disk size to 'n' bytes",
    "-T n       Set number of threads to 'n' (default = the largest power",
    "           of two not above the number of cores)",
    "-o file    Set output file (default = none)",
    "-f format  Set output format to 'format': txt, bin or digits",
    "           (default = txt; digits: \"3.\" and exactly n_digits digits)",
    "",
    "-a formula Use 'formula': rama or chud (default = chud)",
    "-b         Output binary result (default = base 10 result)",
    "-c         Enable final multplication and base conversion check",
    "-V         Verify the result with hex digits from the BBP formula",
    "-v         Display memory usage and statistics",
    "-D         Use raw disk I/Os",
    "-h, --help Print this text",
    "",
    "Commands are:",
    "calc n_digits        Pi computation",
    "restart file1 [...]  Restart computation from checkpoint",
    "split n_digits n     Generate checkpoints to split among n processes",
    "plan n_digits [...]  Print the RAM, disk space and disk traffic needed",
};

void pi_usage(int status) {
  for (const char *line : usage_lines) printf("%s\n", line);
  exit(status);
}

int pi_core_count() {
  // The cores this process may run on (a container or taskset may allow
  // fewer than the machine has).
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? (int)n : 1;
}

int pi_default_threads(int cores) {
  int t = 1;
  while (t <= cores / 2 && t < (1 << 30)) t *= 2;
  return t;
}

static void config_error(const char *msg) {
  fputs(msg, stderr);
  exit(1);
}

// Largest double below 2^63: sizes at or above it do not fit the settings.
constexpr double SIZE_LIMIT = 9223372036854774784.0;

// A digit count: at least 1 once rounded, at most PI_MAX_DIGITS.
static int64_t digits_word(const char *w) {
  double v = parse_size_exact(w);
  if (!(v >= 0.5)) mp_fail("Invalid number of digits: '%s'", w);
  if (v >= (double)PI_MAX_DIGITS + 0.5)
    mp_fail("Max number of digits limited to %ld", (long)PI_MAX_DIGITS);
  return (int64_t)llround(v);
}

// A byte count for -m or -d: at least 1 once rounded and below 2^63.
static int64_t bytes_word(const char *w, const char *what) {
  double v = parse_size_exact(w);
  if (!(v >= 0.5 && v < SIZE_LIMIT)) mp_fail("Invalid %s: '%s'", what, w);
  return (int64_t)llround(v);
}

// A whole integer word in the given base (0: automatic); false when the word
// is anything else or does not fit.
static bool integer_word(const char *w, int base, long *value) {
  char *end;
  errno = 0;
  *value = strtol(w, &end, base);
  return end != w && *end == '\0' && errno == 0;
}

// The command and its parameters are checked before anything is set up so
// that a bad command line changes nothing on disk.
static PiCommand parse_command(char **words, int count) {
  PiCommand cmd = {};
  const char *w = words[0];
  if (w[0] >= '0' && w[0] <= '9') {
    cmd.kind = PiCommand::CALC;
    cmd.n_digits = digits_word(w);
  } else if (strcmp(w, "calc") == 0) {
    if (count < 2) pi_usage(1);
    cmd.kind = PiCommand::CALC;
    cmd.n_digits = digits_word(words[1]);
  } else if (strcmp(w, "restart") == 0) {
    if (count < 2) pi_usage(1);
    cmd.kind = PiCommand::RESTART;
    cmd.files = words + 1;
    cmd.file_count = count - 1;
  } else if (strcmp(w, "split") == 0) {
    if (count < 3) pi_usage(1);
    cmd.kind = PiCommand::SPLIT;
    cmd.n_digits = digits_word(words[1]);
    // A word that is not a whole number is no task count: 0 is refused
    // with the message for bad counts.
    if (!integer_word(words[2], 0, &cmd.task_count)) cmd.task_count = 0;
  } else if (strcmp(w, "plan") == 0) {
    if (count < 2) pi_usage(1);
    cmd.kind = PiCommand::PLAN;
    cmd.file_count = count - 1;
    cmd.plan_digits = (int64_t *)mp_malloc(8 * (int64_t)cmd.file_count, MP_TAG_MPX);
    for (int i = 0; i < cmd.file_count; i++) cmd.plan_digits[i] = digits_word(words[1 + i]);
  } else {
    fprintf(stderr, "Unknown command: %s\n", w);
    exit(1);
  }
  return cmd;
}

static int run_command(const PiCommand &cmd) {
  switch (cmd.kind) {
    case PiCommand::CALC: {
      static PiState st;
      pi_init(&st, cmd.n_digits, pi_cfg.formula);
      pi_run(&st);
      return 0;
    }
    case PiCommand::RESTART: {
      static PiState st;
      if (cmd.file_count == 1) pi_restart(&st, cmd.files[0]);
      else pi_restart_merge(&st, cmd.files, cmd.file_count);
      pi_run(&st);
      return 0;
    }
    case PiCommand::SPLIT:
      pi_split(cmd.n_digits, pi_cfg.formula, cmd.task_count);
      return 0;
    case PiCommand::PLAN:
      pi_plan_print(cmd.plan_digits, cmd.file_count, pi_cfg.formula, pi_cfg.mem_budget,
                    pi_cfg.threads, pi_cfg.disk_path);
      mp_free(cmd.plan_digits, MP_TAG_MPX);
      return 0;
  }
  return 1;
}

PiCommand pi_configure(int argc, char **argv) {
  pi_cfg = RunConfig{};
  pi_cfg.mem_budget = pi_default_mem_budget(get_total_mem());
  pi_cfg.threads = pi_default_threads(pi_core_count());
  pi_cfg.base10 = 1;
  pi_cfg.output_format = PI_FORMAT_TXT;
  pi_cfg.formula = PI_FORMULA_CHUDNOVSKY;
  pi_cfg.disk_size = -1;

  optind = 0;   // full re-initialisation of the parser (GNU)
  static const struct option long_options[] = {{"help", no_argument, nullptr, 'h'},
                                               {nullptr, 0, nullptr, 0}};
  int c;
  while ((c = getopt_long(argc, argv, "hm:n:p:a:d:T:f:o:vVDcb", long_options, nullptr)) != -1) {
    switch (c) {
      case 'h': pi_usage(0); break;
      case 'm': pi_cfg.mem_budget = bytes_word(optarg, "memory size"); break;
      case 'n': break;
      case 'p': pi_cfg.disk_path = optarg; break;
      case 'a':
        if (strcmp(optarg, "chud") == 0) {
          pi_cfg.formula = PI_FORMULA_CHUDNOVSKY;
        } else if (strcmp(optarg, "rama") == 0) {
          pi_cfg.formula = PI_FORMULA_RAMANUJAN;
        } else {
          fprintf(stderr, "Unknown algorithm: %s\n", optarg);
          exit(1);
        }
        break;
      case 'd': pi_cfg.disk_size = bytes_word(optarg, "disk size"); break;
      case 'T': {
        long t;
        if (!integer_word(optarg, 10, &t)) mp_fail("Invalid number of threads: '%s'", optarg);
        if (t < 1) t = 1;
        if (t > (1L << 30) || (t & (t - 1)) != 0)
          config_error("Number of threads must be a power of two\n");
        pi_cfg.threads = (int)t;
        break;
      }
      case 'f':
        if (strcmp(optarg, "txt") == 0) pi_cfg.output_format = PI_FORMAT_TXT;
        else if (strcmp(optarg, "bin") == 0) pi_cfg.output_format = PI_FORMAT_BIN;
        else if (strcmp(optarg, "digits") == 0) pi_cfg.output_format = PI_FORMAT_DIGITS;
        else config_error("Invalid output format. Possible choices are: txt, bin or digits\n");
        break;
      case 'o': pi_cfg.output_file = optarg; break;
      case 'v': pi_cfg.verbose++; break;
      case 'V': pi_cfg.bbp_check = 1; break;
      case 'D': pi_cfg.raw_io = 1; break;
      case 'c': pi_cfg.base_conv_check = 1; break;
      case 'b': pi_cfg.base10 = 0; break;
      default:
        // getopt has printed its line (unknown option, missing argument);
        // running without what the user asked for would hide the mistake.
        exit(1);
    }
  }

  if (optind >= argc) pi_usage(1);
  // A plan computes nothing: it needs no output file and creates nothing.
  if (strcmp(argv[optind], "plan") == 0) return parse_command(argv + optind, argc - optind);
  if (pi_cfg.disk_path && strlen(pi_cfg.disk_path) > (size_t)MP_DISK_PATH_MAX)
    mp_fail("disk path is too long (%zu characters, at most %d): '%s'",
            strlen(pi_cfg.disk_path), MP_DISK_PATH_MAX, pi_cfg.disk_path);
  if (pi_cfg.output_format == PI_FORMAT_BIN && !pi_cfg.disk_path)
    config_error("disk path must be set for this output format (use -p option)\n");
  if (pi_cfg.output_format == PI_FORMAT_DIGITS && !pi_cfg.base10)
    config_error("the digits format needs a base-10 result (no -b)\n");
  if (pi_cfg.disk_path && !pi_cfg.output_file)
    config_error("output filename must be set when using disk\n");
  return parse_command(argv + optind, argc - optind);
}

int pi_main(int argc, char **argv) {
  PiCommand cmd = pi_configure(argc, argv);
  if (cmd.kind == PiCommand::PLAN) {
    // The product estimates need the library's tables, not its budget.
    mp_settings settings = mp_settings_for(-1);
    mp_init(&settings);
    return run_command(cmd);
  }
  // From here on the run may create files; every way out removes them.
  mp_workfile_install_signal_handlers();

  if (pi_cfg.threads != 1) thread_pool_init(pi_cfg.threads);
  fft_set_nb_threads(pi_cfg.threads);

  char buf[32];
  printf("Using %sB of RAM\n", format_size_bin(buf, sizeof buf, pi_cfg.mem_budget));
  mp_settings settings = mp_settings_for(pi_accounted_budget(pi_cfg.mem_budget, pi_cfg.threads));
  settings.threads = pi_cfg.threads;
  if (pi_cfg.disk_path) {
    // The directory exists and takes files before its free space is read
    // and before anything is computed.
    mp_disk_dir_prepare(pi_cfg.disk_path);
    if (pi_cfg.disk_size < 0) {
      pi_cfg.disk_size = get_disk_free(pi_cfg.disk_path);
      if (pi_cfg.disk_size < 0) pi_cfg.disk_size = PI_DEFAULT_DISK_SIZE;
    }
    printf("Disk size = %sB, path=%s, raw=%s\n",
           format_size_dec(buf, sizeof buf, pi_cfg.disk_size), pi_cfg.disk_path,
           pi_cfg.raw_io ? "yes" : "no");
    snprintf(settings.disk_path, sizeof settings.disk_path, "%s", pi_cfg.disk_path);
    settings.disk_size = pi_cfg.disk_size;
    settings.raw_io = pi_cfg.raw_io;
    pi_cfg.disk_in_use = 1;
    pi_cfg.base_conv_check = 1;
  }
  mp_settings_derive(&settings);
  mp_init(&settings);
  mp_set_status_hook(pi_status_hook);
  fflush(stdout);
  return run_command(cmd);
}
