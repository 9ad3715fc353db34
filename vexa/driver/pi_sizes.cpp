// Sizes on the command line and in the progress display.
#include <sys/statvfs.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "pi_internal.h"

// Reads a leading number with strtod, then an optional unit: lowercase k is decimal, K must be Ki,
// and M, G and T are binary only when an i follows. Anything after that is ignored. For example,
// "1.5Mi" gives 1.5 * 1048576 = 1572864. An unknown unit ends the process.
int64_t parse_size(const char *text) {
  char *end;
  double v = strtod(text, &end);
  double factor = 1;
  // Only the letter and the character right after it are looked at.
  bool binary = end[0] != '\0' && end[1] == 'i';
  switch (end[0]) {
    case '\0': break;
    case 'k': factor = 1e3; break;
    case 'K':
      // A bare "K" is refused; only "Ki" is accepted.
      if (!binary) goto invalid;
      factor = 1024.0;
      break;
    case 'M': factor = binary ? 1048576.0 : 1e6; break;
    case 'G': factor = binary ? 1073741824.0 : 1e9; break;
    case 'T': factor = binary ? 1099511627776.0 : 1e12; break;
    default: goto invalid;
  }
  return (int64_t)llround(v * factor);
invalid:
  fprintf(stderr, "Invalid unit: '%s'\n", end);
  exit(1);
}

// Like parse_size, but the product is not rounded, and any text after the unit is refused. For
// example, "2k" gives 2000.0, while "2kB" exits.
double parse_size_exact(const char *text) {
  char *end;
  double v = strtod(text, &end);
  // NaN marks input with no leading number, so the caller can tell it apart from zero.
  if (end == text) return NAN;
  const char *unit = end;
  double factor = 1;
  switch (*end) {
    case '\0': break;
    case 'k': factor = 1e3; end++; break;
    case 'K':
      if (end[1] != 'i') goto invalid;
      factor = 1024.0;
      end += 2;
      break;
    case 'M': factor = end[1] == 'i' ? 1048576.0 : 1e6; end += end[1] == 'i' ? 2 : 1; break;
    case 'G': factor = end[1] == 'i' ? 1073741824.0 : 1e9; end += end[1] == 'i' ? 2 : 1; break;
    case 'T': factor = end[1] == 'i' ? 1099511627776.0 : 1e12; end += end[1] == 'i' ? 2 : 1; break;
    default: goto invalid;
  }
  // A word with more after its unit is a typo, not a size.
  if (*end != '\0') goto invalid;
  return v * factor;
invalid:
  fprintf(stderr, "Invalid unit: '%s'\n", unit);
  exit(1);
}

// Values up to 999 print as plain integers. Larger ones are divided by growing powers of step and
// truncated with floor, keeping about three digits. For example, binary 1536 gives floor(153600 /
// 1024) / 100 = "1.50Ki", and 1000 gives "0.97Ki".
static char *format_size(char *buf, size_t size, uint64_t v, uint64_t step,
                         const char *letters, const char *suffix) {
  if (v <= 999) {
    snprintf(buf, size, "%ld", (long)v);
    return buf;
  }
  int u = 0;
  uint64_t d = step;
  for (;;) {
    double x = (double)v;
    if (v < 10 * d) {
      snprintf(buf, size, "%0.2f%c%s", floor(x * 100 / d) / 100, letters[u], suffix);
    } else if (v < 100 * d) {
      snprintf(buf, size, "%0.1f%c%s", floor(x * 10 / d) / 10, letters[u], suffix);
    } else if (v < 1000 * d || u == 3) {
      snprintf(buf, size, "%ld%c%s", (long)(v / d), letters[u], suffix);
    } else {
      u++;
      d *= step;
      continue;
    }
    return buf;
  }
}

char *format_size_bin(char *buf, size_t size, uint64_t v) {
  return format_size(buf, size, v, 1024, "KMGT", "i");
}

char *format_size_dec(char *buf, size_t size, uint64_t v) {
  return format_size(buf, size, v, 1000, "kMGT", "");
}

// Skips '#' lines and lines without a colon. Returns -1 if the file cannot be opened or has no
// MemTotal line.
int64_t get_total_mem_file(const char *path) {
  FILE *f = fopen(path, "r");
  if (!f) return -1;
  char line[1024];
  int64_t result = -1;
  while (fgets(line, sizeof line, f)) {
    size_t n = strlen(line);
    while (n > 0 && isspace((unsigned char)line[n - 1])) line[--n] = '\0';
    if (line[0] == '#') continue;
    char *colon = strchr(line, ':');
    if (!colon) continue;
    *colon = '\0';
    char *value = colon + 1;
    while (isspace((unsigned char)*value)) value++;
    if (strcmp(line, "MemTotal") == 0) {
      // The value is taken as kibibytes: "MemTotal: 16384 kB" gives 16384 * 1024.
      result = strtoll(value, nullptr, 0) * 1024;
      break;
    }
  }
  fclose(f);
  return result;
}

int64_t get_total_mem() { return get_total_mem_file("/proc/meminfo"); }

int64_t get_disk_free(const char *path) {
  struct statvfs st;
  if (statvfs(path, &st) != 0) return -1;
  // Blocks kept for the superuser are not space this run can use.
  return (int64_t)st.f_frsize * (int64_t)st.f_bavail;
}

// An unknown total (-1) or one below the reserve falls back to the default budget.
int64_t pi_default_mem_budget(int64_t total_mem) {
  int64_t budget = total_mem - PI_RAM_RESERVE;
  return budget < 0 ? PI_DEFAULT_BUDGET : budget;
}

// A negative budget reserves nothing. Otherwise the reserve is capped at half the budget, and zero
// or negative thread counts are counted as one.
int64_t pi_rss_reserve(int64_t budget, int threads) {
  if (budget < 0) return 0;
  int64_t r = PI_RSS_RESERVE_FIXED + PI_RSS_RESERVE_PER_THREAD * (threads > 0 ? threads : 1) +
              budget / PI_RSS_RESERVE_DIVISOR;
  return r < budget / 2 ? r : budget / 2;
}

int64_t pi_accounted_budget(int64_t budget, int threads) {
  return budget < 0 ? budget : budget - pi_rss_reserve(budget, threads);
}
