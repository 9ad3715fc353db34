/*
 * Pi to N decimal digits with GMP: Chudnovsky series summed by binary
 * splitting on mpz integers, then one integer square root and one division
 * on a scaled integer.  A peer for timing the vexa pipeline, not part of it.
 *
 *   gmp_chudnovsky [-o FILE] N
 *
 * With -o the digits are converted to decimal and written as "3." followed
 * by N fractional digits and a newline; without it only the binary value is
 * computed.  Timings are printed on standard error.
 */
#include <gmp.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

/* 1/pi = 12 sum (-1)^k (6k)! (A + B k) / ((3k)! (k!)^3 C^(3k+3/2)) */
#define CH_A 13591409UL
#define CH_B 545140134UL
#define CH_C3_OVER_24 10939058860032000UL /* 640320^3 / 24 */
#define DIGITS_PER_TERM 14.181647462725477
/* Extra digits carried through the final arithmetic and cut off at output,
   so the truncation error of the square root and division never reaches
   the printed digits. */
#define GUARD_DIGITS 16

static double now(void)
{
    struct timeval tv;
    gettimeofday(&tv, NULL);
    return tv.tv_sec + tv.tv_usec * 1e-6;
}

/*
 * Terms [a, b): P = prod p(k), Q = prod q(k), T = sum of the partial products.
 * P is only needed by a left neighbour, so the caller can skip it on the
 * rightmost spine of the tree (need_p == 0), saving its largest products.
 */
static void bs(unsigned long a, unsigned long b, mpz_t P, mpz_t Q, mpz_t T,
               int need_p)
{
    if (b - a == 1) {
        if (a == 0) {
            mpz_set_ui(P, 1);
            mpz_set_ui(Q, 1);
        } else {
            mpz_set_ui(P, 6 * a - 5);
            mpz_mul_ui(P, P, 2 * a - 1);
            mpz_mul_ui(P, P, 6 * a - 1);
            mpz_set_ui(Q, a);
            mpz_mul_ui(Q, Q, a);
            mpz_mul_ui(Q, Q, a);
            mpz_mul_ui(Q, Q, CH_C3_OVER_24);
        }
        mpz_set_ui(T, CH_B);
        mpz_mul_ui(T, T, a);
        mpz_add_ui(T, T, CH_A);
        mpz_mul(T, T, P);
        if (a & 1)
            mpz_neg(T, T);
        return;
    }
    unsigned long m = a + (b - a) / 2;
    mpz_t P2, Q2, T2;
    mpz_inits(P2, Q2, T2, NULL);
    bs(a, m, P, Q, T, 1);
    bs(m, b, P2, Q2, T2, need_p);
    /* T = T(a,m) Q(m,b) + P(a,m) T(m,b) */
    mpz_mul(T, T, Q2);
    mpz_mul(T2, T2, P);
    mpz_add(T, T, T2);
    mpz_mul(Q, Q, Q2);
    if (need_p)
        mpz_mul(P, P, P2);
    mpz_clears(P2, Q2, T2, NULL);
}

static void usage(void)
{
    fprintf(stderr, "usage: gmp_chudnovsky [-o FILE] N\n");
    exit(1);
}

int main(int argc, char **argv)
{
    const char *out = NULL;
    long digits = -1;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-o") == 0 && i + 1 < argc)
            out = argv[++i];
        else if (digits < 0 && argv[i][0] >= '0' && argv[i][0] <= '9')
            digits = atol(argv[i]);
        else
            usage();
    }
    if (digits < 1)
        usage();

    double t0 = now();
    unsigned long terms = (unsigned long)(digits / DIGITS_PER_TERM) + 2;
    mpz_t P, Q, T, s, pi;
    mpz_inits(P, Q, T, s, pi, NULL);
    bs(0, terms, P, Q, T, 0);
    mpz_clear(P);
    double t1 = now();

    /* pi * 10^d = 426880 * sqrt(10005 * 10^(2d)) * Q / T */
    unsigned long d = (unsigned long)digits + GUARD_DIGITS;
    mpz_ui_pow_ui(s, 10, 2 * d);
    mpz_mul_ui(s, s, 10005);
    mpz_sqrt(s, s);
    mpz_mul(pi, s, Q);
    mpz_clears(s, Q, NULL);
    mpz_mul_ui(pi, pi, 426880);
    mpz_tdiv_q(pi, pi, T);
    mpz_clear(T);
    double t2 = now();

    double t3 = t2;
    if (out) {
        char *str = mpz_get_str(NULL, 10, pi);
        t3 = now();
        size_t len = strlen(str);
        if (len < (size_t)digits + 1 || str[0] != '3') {
            fprintf(stderr, "gmp_chudnovsky: unexpected result\n");
            return 1;
        }
        FILE *f = fopen(out, "w");
        if (!f) {
            perror(out);
            return 1;
        }
        fputs("3.", f);
        fwrite(str + 1, 1, (size_t)digits, f);
        fputc('\n', f);
        if (fclose(f) != 0) {
            perror(out);
            return 1;
        }
        void (*free_fn)(void *, size_t);
        mp_get_memory_functions(NULL, NULL, &free_fn);
        free_fn(str, len + 1);
    }
    double t4 = now();
    fprintf(stderr,
            "gmp_chudnovsky: %ld digits, %lu terms: series %.3fs, "
            "sqrt+div %.3fs, base conversion %.3fs, write %.3fs, total %.3fs\n",
            digits, terms, t1 - t0, t2 - t1, t3 - t2, t4 - t3, t4 - t0);
    mpz_clear(pi);
    return 0;
}
