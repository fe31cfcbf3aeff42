/*
 * register_probe_x64.S - calls GuardedCall with every nonvolatile register
 * holding a value chosen by the test, and reports what those registers hold
 * when GuardedCall has returned.
 *
 *   NTSTATUS ProbeNonvolatiles(GUARDED_ROUTINE Routine, PVOID Context,
 *                              const ProbeRegisters *Load, ProbeRegisters *Seen)
 *
 * ProbeRegisters: RBX, RBP, RSI, RDI, R12-R15 (8 bytes each), then XMM6-XMM15
 * (16 bytes each): 224 bytes.
 */

        .set    XMM_SAVE, 32            /* above the callee home area: our caller's XMM6-XMM15 */
        .set    SEEN, 192               /* the Seen pointer */
        .set    FRAME, 200              /* keeps RSP 16-byte aligned after eight pushes */

        .text
        .p2align 4
        .globl  ProbeNonvolatiles
        .def    ProbeNonvolatiles; .scl 2; .type 32; .endef
        .seh_proc ProbeNonvolatiles
ProbeNonvolatiles:
        pushq   %rbp
        .seh_pushreg %rbp
        pushq   %rbx
        .seh_pushreg %rbx
        pushq   %rsi
        .seh_pushreg %rsi
        pushq   %rdi
        .seh_pushreg %rdi
        pushq   %r12
        .seh_pushreg %r12
        pushq   %r13
        .seh_pushreg %r13
        pushq   %r14
        .seh_pushreg %r14
        pushq   %r15
        .seh_pushreg %r15
        subq    $FRAME, %rsp
        .seh_stackalloc FRAME
        movaps  %xmm6, XMM_SAVE+0(%rsp)
        .seh_savexmm %xmm6, XMM_SAVE+0
        movaps  %xmm7, XMM_SAVE+16(%rsp)
        .seh_savexmm %xmm7, XMM_SAVE+16
        movaps  %xmm8, XMM_SAVE+32(%rsp)
        .seh_savexmm %xmm8, XMM_SAVE+32
        movaps  %xmm9, XMM_SAVE+48(%rsp)
        .seh_savexmm %xmm9, XMM_SAVE+48
        movaps  %xmm10, XMM_SAVE+64(%rsp)
        .seh_savexmm %xmm10, XMM_SAVE+64
        movaps  %xmm11, XMM_SAVE+80(%rsp)
        .seh_savexmm %xmm11, XMM_SAVE+80
        movaps  %xmm12, XMM_SAVE+96(%rsp)
        .seh_savexmm %xmm12, XMM_SAVE+96
        movaps  %xmm13, XMM_SAVE+112(%rsp)
        .seh_savexmm %xmm13, XMM_SAVE+112
        movaps  %xmm14, XMM_SAVE+128(%rsp)
        .seh_savexmm %xmm14, XMM_SAVE+128
        movaps  %xmm15, XMM_SAVE+144(%rsp)
        .seh_savexmm %xmm15, XMM_SAVE+144
        .seh_endprologue

        movq    %r9, SEEN(%rsp)
        movq    0(%r8), %rbx
        movq    8(%r8), %rbp
        movq    16(%r8), %rsi
        movq    24(%r8), %rdi
        movq    32(%r8), %r12
        movq    40(%r8), %r13
        movq    48(%r8), %r14
        movq    56(%r8), %r15
        movdqu  64(%r8), %xmm6
        movdqu  80(%r8), %xmm7
        movdqu  96(%r8), %xmm8
        movdqu  112(%r8), %xmm9
        movdqu  128(%r8), %xmm10
        movdqu  144(%r8), %xmm11
        movdqu  160(%r8), %xmm12
        movdqu  176(%r8), %xmm13
        movdqu  192(%r8), %xmm14
        movdqu  208(%r8), %xmm15

        callq   GuardedCall             /* RCX, RDX: Routine and Context, as given */

        movq    SEEN(%rsp), %rcx
        movq    %rbx, 0(%rcx)
        movq    %rbp, 8(%rcx)
        movq    %rsi, 16(%rcx)
        movq    %rdi, 24(%rcx)
        movq    %r12, 32(%rcx)
        movq    %r13, 40(%rcx)
        movq    %r14, 48(%rcx)
        movq    %r15, 56(%rcx)
        movdqu  %xmm6, 64(%rcx)
        movdqu  %xmm7, 80(%rcx)
        movdqu  %xmm8, 96(%rcx)
        movdqu  %xmm9, 112(%rcx)
        movdqu  %xmm10, 128(%rcx)
        movdqu  %xmm11, 144(%rcx)
        movdqu  %xmm12, 160(%rcx)
        movdqu  %xmm13, 176(%rcx)
        movdqu  %xmm14, 192(%rcx)
        movdqu  %xmm15, 208(%rcx)

        movaps  XMM_SAVE+0(%rsp), %xmm6
        movaps  XMM_SAVE+16(%rsp), %xmm7
        movaps  XMM_SAVE+32(%rsp), %xmm8
        movaps  XMM_SAVE+48(%rsp), %xmm9
        movaps  XMM_SAVE+64(%rsp), %xmm10
        movaps  XMM_SAVE+80(%rsp), %xmm11
        movaps  XMM_SAVE+96(%rsp), %xmm12
        movaps  XMM_SAVE+112(%rsp), %xmm13
        movaps  XMM_SAVE+128(%rsp), %xmm14
        movaps  XMM_SAVE+144(%rsp), %xmm15
        addq    $FRAME, %rsp
        popq    %r15
        popq    %r14
        popq    %r13
        popq    %r12
        popq    %rdi
        popq    %rsi
        popq    %rbx
        popq    %rbp
        ret
        .seh_endproc
