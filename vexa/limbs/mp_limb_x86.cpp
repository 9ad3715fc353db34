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
// mp_mul_basecase_mulx (r, a, na, b, nb): the whole basecase product in one
// function, so that a row costs a few instructions of set-up rather than a
// call.  The first row is a mul_1 on the CF chain; every later row is an
// addmul_1 like the one above, unrolled by eight and entered through a jump
// table at the step that leaves a whole number of blocks, so a row of any
// length runs no remainder loop.  Loop counters are moved with inc, lea and
// jrcxz, which keep the flags the chains still need.  Two limbs of b per
// pass (addmul_2) measured slower on Zen 5: with two flag chains the four
// additions per limb of a need two extra carry absorptions, and adcx/adox
// issue at about two a cycle there, which bounds the rows, not the loads.
//
// All of the single-limb kernels load each source limb before storing the
// result limb of the same index, so r may equal a (or b).
#include "limbs/mp_limb_impl.h"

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


        .p2align 4
        .globl  mp_mul_basecase_mulx
        .type   mp_mul_basecase_mulx, @function
mp_mul_basecase_mulx:
        movq    %rcx, %r10              # b
        leaq    (%rcx,%r8,8), %r8
        movq    %r8, -8(%rsp)           # b + nb, in the red zone
        leaq    (%rsi,%rdx,8), %rsi     # a + na
        leaq    (%rdi,%rdx,8), %rdi     # r + na: the end of the row
        movq    %rdx, %rcx
        negq    %rcx                    # -na
        movq    %rcx, -16(%rsp)
        xorl    %r11d, %r11d            # zero limb
        # First row: r[0..na] = a * b[0], two limbs a step on the CF chain
        # (inc keeps CF), an odd first limb alone.
        movq    (%r10), %rdx
        testb   $1, %cl                 # CF = 0
        jz      .Lvx_bb_m1_even
        mulxq   (%rsi,%rcx,8), %r8, %rax
        movq    %r8, (%rdi,%rcx,8)
        incq    %rcx
        jnz     .Lvx_bb_m1
        jmp     .Lvx_bb_m1_done
.Lvx_bb_m1_even:
        xorl    %eax, %eax
        .p2align 4
.Lvx_bb_m1:
        mulxq   (%rsi,%rcx,8), %r8, %r9
        adcxq   %rax, %r8
        movq    %r8, (%rdi,%rcx,8)
        mulxq   8(%rsi,%rcx,8), %r8, %rax
        adcxq   %r9, %r8
        movq    %r8, 8(%rdi,%rcx,8)
        incq    %rcx
        incq    %rcx
        jnz     .Lvx_bb_m1
.Lvx_bb_m1_done:
        adcxq   %r11, %rax
        movq    %rax, (%rdi)
        leaq    8(%r10), %r10
        cmpq    %r10, -8(%rsp)
        je      .Lvx_bb_ret
        leaq    8(%rdi), %rdi
        movq    -16(%rsp), %r9
        movl    %r9d, %eax
        andl    $7, %eax                # first step of the first block
        andq    $-8, %r9                # -(na rounded up to 8)
        movq    %r9, -16(%rsp)
        leaq    .Lvx_bb_tab(%rip), %r8
        movslq  (%r8,%rax,4), %rcx
        addq    %r8, %rcx               # entry of the rows
        movq    %rcx, -24(%rsp)
        # Row i: r[i..i+na] = r[i..i+na) + a * b[i], entered in the
        # middle of the first block of eight limbs.
.Lvx_bb_row:
        movq    (%r10), %rdx
        movq    -16(%rsp), %rcx
        xorl    %eax, %eax              # CF = OF = 0
        xorl    %r9d, %r9d
        jmp     *-24(%rsp)
        # One limb of a row: a[k] * b[i] + carry limb hp on the OF chain,
        # + r on the CF chain; the high half goes to hn.
        .macro  vx_bb_step k, hp, hn
.Lvx_bb_am\k:
        mulxq   8*\k(%rsi,%rcx,8), %r8, \hn
        adoxq   \hp, %r8
        adcxq   8*\k(%rdi,%rcx,8), %r8
        movq    %r8, 8*\k(%rdi,%rcx,8)
        .endm
        .p2align 4
.Lvx_bb_block:
        vx_bb_step 0, %rax, %r9
        vx_bb_step 1, %r9, %rax
        vx_bb_step 2, %rax, %r9
        vx_bb_step 3, %r9, %rax
        vx_bb_step 4, %rax, %r9
        vx_bb_step 5, %r9, %rax
        vx_bb_step 6, %rax, %r9
        vx_bb_step 7, %r9, %rax
        leaq    8(%rcx), %rcx
        jrcxz   .Lvx_bb_row_end
        jmp     .Lvx_bb_block
.Lvx_bb_row_end:
        adoxq   %r11, %rax
        adcxq   %r11, %rax
        movq    %rax, (%rdi)
        leaq    8(%r10), %r10
        leaq    8(%rdi), %rdi
        cmpq    %r10, -8(%rsp)
        jne     .Lvx_bb_row
.Lvx_bb_ret:
        ret
        .size   mp_mul_basecase_mulx, .-mp_mul_basecase_mulx
        .section .rodata
        .p2align 2
.Lvx_bb_tab:
        .irp    k, 0, 1, 2, 3, 4, 5, 6, 7
        .long   .Lvx_bb_am\k - .Lvx_bb_tab
        .endr
        .text
)");

#endif
