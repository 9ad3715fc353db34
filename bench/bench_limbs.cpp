// Times the limb primitives next to GMP's mpn functions on the same operands
// and prints, after the usual benchmark lines, a table of time ratios
// (vexa / GMP; below 1 means vexa is faster).  Each pair runs back to back so
// that both see the same machine load; the best repetition of each counts.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "numbers/numbers.h"

#include <gmp.h>

namespace {

typedef std::vector<mp_limb> Limbs;

// Forces the top limb nonzero so each operand has its full length; GMP's mpn_tdiv_qr needs the
// divisor's most significant limb nonzero.
Limbs random_operand(std::mt19937_64 &rng, int64_t n) {
  Limbs a(n);
  for (auto &x : a) x = rng();
  if (n > 0 && a[n - 1] == 0) a[n - 1] = 1;
  return a;
}

// Operand lengths in limbs; additions also run at 256 and 1024 limbs.
const int64_t kMulSizes[] = {8, 12, 16, 24, 32, 48, 64, 74};
const int64_t kAddSizes[] = {8, 12, 16, 24, 32, 48, 64, 74, 256, 1024};
// Divisions: dividend and divisor lengths.
const int64_t kDivShapes[][2] = {{16, 8}, {24, 12}, {32, 16}, {48, 24},
                                 {64, 32}, {96, 48}, {128, 64}, {148, 74},
                                 {74, 8}, {74, 37}};

enum Op { ADD, SUB, MUL, DIV };

// The seed depends only on the shape, so the vexa and GMP runs of one case get the same operands
// (for example 74x37 seeds with 74037). r has na + nb + 1 limbs, room for the product or the
// remainder, and q has na + 1 limbs for the quotient. ADD and SUB use only na, since register_pair
// is called with nb equal to na for them.
void bench(benchmark::State &st, Op op, bool gmp, int64_t na, int64_t nb) {
  std::mt19937_64 rng(na * 1000 + nb);
  Limbs a = random_operand(rng, na), b = random_operand(rng, nb);
  Limbs r(na + nb + 1), q(na + 1);
  for (auto _ : st) {
    switch (op) {
      case ADD:
        if (gmp)
          benchmark::DoNotOptimize(mpn_add_n(r.data(), a.data(), b.data(), na));
        else
          benchmark::DoNotOptimize(mp_add(r.data(), a.data(), b.data(), na, 0));
        break;
      case SUB:
        if (gmp)
          benchmark::DoNotOptimize(mpn_sub_n(r.data(), a.data(), b.data(), na));
        else
          benchmark::DoNotOptimize(mp_sub(r.data(), a.data(), b.data(), na, 0));
        break;
      case MUL:
        if (gmp)
          mpn_mul(r.data(), a.data(), na, b.data(), nb);
        else
          mp_mul(r.data(), a.data(), na, b.data(), nb);
        break;
      case DIV:
        if (gmp)
          mpn_tdiv_qr(q.data(), r.data(), 0, a.data(), na, b.data(), nb);
        else
          mp_div(q.data(), r.data(), a.data(), na, b.data(), nb);
        break;
    }
    // Products and divisions return nothing for DoNotOptimize to consume, so this makes their
    // writes to r and q count as observed.
    benchmark::ClobberMemory();
  }
}

const char *kOpNames[] = {"add", "sub", "mul", "div"};

// For example, MUL 74 24 gives "mul/74x24" and ADD 8 8 gives "add/8".
std::string case_name(Op op, int64_t na, int64_t nb) {
  std::string s = kOpNames[op];
  s += "/" + std::to_string(na);
  if (op == MUL || op == DIV) s += "x" + std::to_string(nb);
  return s;
}

// Registers vexa and then GMP for each case, so the two run back to back. The base name goes into
// order, so the ratio table follows registration order.
void register_pair(Op op, int64_t na, int64_t nb, std::vector<std::string> *order) {
  std::string name = case_name(op, na, nb);
  order->push_back(name);
  for (int gmp = 0; gmp < 2; gmp++) {
    std::string full = name + (gmp ? "/gmp" : "/vexa");
    benchmark::RegisterBenchmark(full.c_str(), bench, op, gmp != 0, na, nb)
        ->Repetitions(3)
        ->MinTime(0.05);
  }
}

// Console output as usual, plus the best time per benchmark name.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> best;
  // Skips aggregate rows (mean, median, stddev) and runs with no iterations. Of the three
  // repetitions, it keeps the lowest adjusted real time per function name.
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &r : runs) {
      if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
      std::string name = r.run_name.function_name;
      double t = r.GetAdjustedRealTime();
      auto it = best.find(name);
      if (it == best.end() || t < it->second) best[name] = t;
    }
  }
};

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::string> order;
  for (int64_t n : kAddSizes) register_pair(ADD, n, n, &order);
  for (int64_t n : kAddSizes) register_pair(SUB, n, n, &order);
  for (int64_t n : kMulSizes) register_pair(MUL, n, n, &order);
  register_pair(MUL, 74, 24, &order);
  register_pair(MUL, 74, 37, &order);
  for (auto &s : kDivShapes) register_pair(DIV, s[0], s[1], &order);

  // Registration comes before Initialize, so a command-line filter applies to every registered
  // pair.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();

  // The ratio is vexa time over GMP time, taken from the best repetition of each.
  printf("\n%-14s %12s %12s %8s\n", "case", "vexa ns", "gmp ns", "ratio");
  for (const std::string &name : order) {
    auto v = rep.best.find(name + "/vexa"), g = rep.best.find(name + "/gmp");
    if (v == rep.best.end() || g == rep.best.end()) continue;  // filtered out
    printf("%-14s %12.1f %12.1f %8.2f\n", name.c_str(), v->second, g->second,
           v->second / g->second);
  }
  return 0;
}
