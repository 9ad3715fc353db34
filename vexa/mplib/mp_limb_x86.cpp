// x86-64 kernels of the limb primitives, written as whole functions in
// assembly so that the carry flags survive from the first limb to the last
// and no callee-saved register needs saving.  System V calling convention.
//
// mp_add_n_x86 / mp_sub_n_x86 (r, a, b, n, carry): four limbs per iteration
// with an adc/sbb chain (dec keeps CF), then the n mod 4 remaining limbs.
// Baseline x86-64.  jrcxz reaches only 127 bytes, so it serves the short
// loops; skipping a whole unrolled loop takes a flag test made before the
// chain starts.
//
// mp_mul1_mulx (r, a, n, b, c), mp_addmul1_mulx (r, a, n, b),
// mp_submul1_mulx (r, a, n, b): need BMI2 (mulx) and ADX (adcx/adox).  The
// product limbs lo_i + hi_{i-1} ride the OF chain (adox) and the
// accumulation into r the CF chain (adcx), so the loop counter is tested
// with jrcxz, which leaves both flags alone.  Subtraction computes
// r + ~p + 1 on the CF chain because sbb would clobber OF.
//
// All of them load each source limb before storing the result limb of the
// same index, so r may equal a (or b).
#include "mplib/mp_limb_impl.h"

#if defined(__x86_64__) && defined(__ELF__)

__asm__(R"(
        .text

        .p2align 4
        .globl  mp_add_n_x86
        .type   mp_add_n_x86, @function
mp_add_n_x86:
        movq    %r8, %rax
        testq   %rcx, %rcx
        jle     .Lvx_add_ret
        movl    %ecx, %r9d
        andl    $3, %r9d
        shrq    $2, %rcx                # ZF = no whole block
        btl     $0, %r8d                # CF = carry, ZF kept
        jz      .Lvx_add_rest
        .p2align 4
.Lvx_add_block:
        movq    (%rsi), %r8
        adcq    (%rdx), %r8
        movq    8(%rsi), %r10
        adcq    8(%rdx), %r10
        movq    16(%rsi), %r11
        adcq    16(%rdx), %r11
        movq    24(%rsi), %rax
        adcq    24(%rdx), %rax
        movq    %r8, (%rdi)
        movq    %r10, 8(%rdi)
        movq    %r11, 16(%rdi)
        movq    %rax, 24(%rdi)
        leaq    32(%rsi), %rsi
        leaq    32(%rdx), %rdx
        leaq    32(%rdi), %rdi
        decq    %rcx
        jnz     .Lvx_add_block
.Lvx_add_rest:
        movq    %r9, %rcx
        jrcxz   .Lvx_add_done
.Lvx_add_one:
        movq    (%rsi), %r8
        adcq    (%rdx), %r8
        movq    %r8, (%rdi)
        leaq    8(%rsi), %rsi
        leaq    8(%rdx), %rdx
        leaq    8(%rdi), %rdi
        decq    %rcx
        jnz     .Lvx_add_one
.Lvx_add_done:
        movl    $0, %eax
        adcl    %eax, %eax
.Lvx_add_ret:
        ret
        .size   mp_add_n_x86, .-mp_add_n_x86

        .p2align 4
        .globl  mp_sub_n_x86
        .type   mp_sub_n_x86, @function
mp_sub_n_x86:
        movq    %r8, %rax
        testq   %rcx, %rcx
        jle     .Lvx_sub_ret
        movl    %ecx, %r9d
        andl    $3, %r9d
        shrq    $2, %rcx                # ZF = no whole block
        btl     $0, %r8d                # CF = carry, ZF kept
        jz      .Lvx_sub_rest
        .p2align 4
.Lvx_sub_block:
        movq    (%rsi), %r8
        sbbq    (%rdx), %r8
        movq    8(%rsi), %r10
        sbbq    8(%rdx), %r10
        movq    16(%rsi), %r11
        sbbq    16(%rdx), %r11
        movq    24(%rsi), %rax
        sbbq    24(%rdx), %rax
        movq    %r8, (%rdi)
        movq    %r10, 8(%rdi)
        movq    %r11, 16(%rdi)
        movq    %rax, 24(%rdi)
        leaq    32(%rsi), %rsi
        leaq    32(%rdx), %rdx
        leaq    32(%rdi), %rdi
        decq    %rcx
        jnz     .Lvx_sub_block
.Lvx_sub_rest:
        movq    %r9, %rcx
        jrcxz   .Lvx_sub_done
.Lvx_sub_one:
        movq    (%rsi), %r8
        sbbq    (%rdx), %r8
        movq    %r8, (%rdi)
        leaq    8(%rsi), %rsi
        leaq    8(%rdx), %rdx
        leaq    8(%rdi), %rdi
        decq    %rcx
        jnz     .Lvx_sub_one
.Lvx_sub_done:
        movl    $0, %eax
        adcl    %eax, %eax
.Lvx_sub_ret:
        ret
        .size   mp_sub_n_x86, .-mp_sub_n_x86

        .p2align 4
        .globl  mp_mul1_mulx
        .type   mp_mul1_mulx, @function
mp_mul1_mulx:
        movq    %rdx, %r9               # n
        movq    %rcx, %rdx              # b, the mulx multiplier
        movq    %r8, %rax               # carry limb
        testq   %r9, %r9
        jle     .Lvx_mul1_ret
        movq    %r9, %rcx
        andl    $3, %r9d
        shrq    $2, %rcx                # ZF = no whole block
        clc                             # ZF kept
        jz      .Lvx_mul1_rest
        .p2align 4
.Lvx_mul1_block:
        mulxq   (%rsi), %r8, %r11
        adcxq   %rax, %r8
        movq    %r8, (%rdi)
        mulxq   8(%rsi), %r10, %rax
        adcxq   %r11, %r10
        movq    %r10, 8(%rdi)
        mulxq   16(%rsi), %r8, %r11
        adcxq   %rax, %r8
        movq    %r8, 16(%rdi)
        mulxq   24(%rsi), %r10, %rax
        adcxq   %r11, %r10
        movq    %r10, 24(%rdi)
        leaq    32(%rsi), %rsi
        leaq    32(%rdi), %rdi
        decq    %rcx
        jnz     .Lvx_mul1_block
.Lvx_mul1_rest:
        movq    %r9, %rcx
        jrcxz   .Lvx_mul1_done
.Lvx_mul1_one:
        mulxq   (%rsi), %r8, %r11
        adcxq   %rax, %r8
        movq    %r8, (%rdi)
        movq    %r11, %rax
        leaq    8(%rsi), %rsi
        leaq    8(%rdi), %rdi
        decq    %rcx
        jnz     .Lvx_mul1_one
.Lvx_mul1_done:
        adcq    $0, %rax
.Lvx_mul1_ret:
        ret
        .size   mp_mul1_mulx, .-mp_mul1_mulx

        .p2align 4
        .globl  mp_addmul1_mulx
        .type   mp_addmul1_mulx, @function
mp_addmul1_mulx:
        movq    %rdx, %r9
        movq    %rcx, %rdx
        xorl    %eax, %eax
        testq   %r9, %r9
        jle     .Lvx_am_ret
        movq    %r9, %rcx
        shrq    $2, %rcx
        andl    $3, %r9d
        xorl    %eax, %eax              # carry limb 0
        testq   %rcx, %rcx              # CF = OF = 0, ZF = no whole block
        jz      .Lvx_am_rest
        .p2align 4
.Lvx_am_block:
        mulxq   (%rsi), %r8, %r11
        adoxq   %rax, %r8
        adcxq   (%rdi), %r8
        movq    %r8, (%rdi)
        mulxq   8(%rsi), %r10, %rax
        adoxq   %r11, %r10
        adcxq   8(%rdi), %r10
        movq    %r10, 8(%rdi)
        mulxq   16(%rsi), %r8, %r11
        adoxq   %rax, %r8
        adcxq   16(%rdi), %r8
        movq    %r8, 16(%rdi)
        mulxq   24(%rsi), %r10, %rax
        adoxq   %r11, %r10
        adcxq   24(%rdi), %r10
        movq    %r10, 24(%rdi)
        leaq    32(%rsi), %rsi
        leaq    32(%rdi), %rdi
        leaq    -1(%rcx), %rcx
        jrcxz   .Lvx_am_rest
        jmp     .Lvx_am_block
.Lvx_am_rest:
        movq    %r9, %rcx
        jrcxz   .Lvx_am_done
.Lvx_am_one:
        mulxq   (%rsi), %r8, %r11
        adoxq   %rax, %r8
        adcxq   (%rdi), %r8
        movq    %r8, (%rdi)
        movq    %r11, %rax
        leaq    8(%rsi), %rsi
        leaq    8(%rdi), %rdi
        leaq    -1(%rcx), %rcx
        jrcxz   .Lvx_am_done
        jmp     .Lvx_am_one
.Lvx_am_done:
        movl    $0, %r8d
        adoxq   %r8, %rax
        adcxq   %r8, %rax
.Lvx_am_ret:
        ret
        .size   mp_addmul1_mulx, .-mp_addmul1_mulx

        .p2align 4
        .globl  mp_submul1_mulx
        .type   mp_submul1_mulx, @function
mp_submul1_mulx:
        movq    %rdx, %r9
        movq    %rcx, %rdx
        xorl    %eax, %eax
        testq   %r9, %r9
        jle     .Lvx_sm_ret
        movq    %r9, %rcx
        shrq    $2, %rcx
        andl    $3, %r9d
        xorl    %eax, %eax
        testq   %rcx, %rcx              # OF = 0, ZF = no whole block
        stc                             # CF = 1: no borrow yet; ZF kept
        jz      .Lvx_sm_rest
        .p2align 4
.Lvx_sm_block:
        mulxq   (%rsi), %r8, %r11
        adoxq   %rax, %r8
        notq    %r8
        adcxq   (%rdi), %r8
        movq    %r8, (%rdi)
        mulxq   8(%rsi), %r10, %rax
        adoxq   %r11, %r10
        notq    %r10
        adcxq   8(%rdi), %r10
        movq    %r10, 8(%rdi)
        mulxq   16(%rsi), %r8, %r11
        adoxq   %rax, %r8
        notq    %r8
        adcxq   16(%rdi), %r8
        movq    %r8, 16(%rdi)
        mulxq   24(%rsi), %r10, %rax
        adoxq   %r11, %r10
        notq    %r10
        adcxq   24(%rdi), %r10
        movq    %r10, 24(%rdi)
        leaq    32(%rsi), %rsi
        leaq    32(%rdi), %rdi
        leaq    -1(%rcx), %rcx
        jrcxz   .Lvx_sm_rest
        jmp     .Lvx_sm_block
.Lvx_sm_rest:
        movq    %r9, %rcx
        jrcxz   .Lvx_sm_done
.Lvx_sm_one:
        mulxq   (%rsi), %r8, %r11
        adoxq   %rax, %r8
        notq    %r8
        adcxq   (%rdi), %r8
        movq    %r8, (%rdi)
        movq    %r11, %rax
        leaq    8(%rsi), %rsi
        leaq    8(%rdi), %rdi
        leaq    -1(%rcx), %rcx
        jrcxz   .Lvx_sm_done
        jmp     .Lvx_sm_one
.Lvx_sm_done:
        movl    $0, %r8d
        adoxq   %r8, %rax
        sbbq    $-1, %rax               # + 1 - CF: the final borrow
.Lvx_sm_ret:
        ret
        .size   mp_submul1_mulx, .-mp_submul1_mulx
)");

#endif
