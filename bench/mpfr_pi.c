/*
 * Pi to N decimal digits with MPFR's mpfr_const_pi, converted to decimal
 * with mpfr_get_str.  A peer for timing the vexa pipeline, not part of it.
 *
 *   mpfr_pi [-o FILE] N
 *
 * With -o the digits are written as "3." followed by N fractional digits and
 * a newline.  Without it the value is still converted to decimal (the
 * conversion is part of the work being compared) but nothing is written.
 * Timings are printed on standard error.
 */
#include <gmp.h>
#include <mpfr.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

/* Digits converted beyond N and then cut off, so the rounding of the last
   converted digit cannot reach the printed ones. */
#define GUARD_DIGITS 16
#define BITS_PER_DIGIT 3.3219280948873623 /* log2(10) */

static double now(void)
{
    struct timeval tv;
    gettimeofday(&tv, NULL);
    return tv.tv_sec + tv.tv_usec * 1e-6;
}

static void usage(void)
{
    fprintf(stderr, "usage: mpfr_pi [-o FILE] N\n");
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

    size_t ndig = (size_t)digits + 1 + GUARD_DIGITS; /* '3' + fraction */
    mpfr_prec_t prec = (mpfr_prec_t)(ndig * BITS_PER_DIGIT) + 64;

    double t0 = now();
    mpfr_t pi;
    mpfr_init2(pi, prec);
    mpfr_const_pi(pi, MPFR_RNDN);
    double t1 = now();

    mpfr_exp_t exp;
    char *str = mpfr_get_str(NULL, &exp, 10, ndig, pi, MPFR_RNDZ);
    double t2 = now();
    if (!str || exp != 1 || str[0] != '3' || strlen(str) < ndig) {
        fprintf(stderr, "mpfr_pi: unexpected result\n");
        return 1;
    }
    if (out) {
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
    }
    double t3 = now();
    fprintf(stderr,
            "mpfr_pi: %ld digits, %ld bits: const_pi %.3fs, "
            "base conversion %.3fs, write %.3fs, total %.3fs\n",
            digits, (long)prec, t1 - t0, t2 - t1, t3 - t2, t3 - t0);
    mpfr_free_str(str);
    mpfr_clear(pi);
    mpfr_free_cache();
    return 0;
}
