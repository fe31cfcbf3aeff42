/*
 * guarded_call_x64.S - the frame of GuardedCall (see guarded_call.h).
 *
 * A plain frame with unwind data of its own that names a language handler
 * (GuardedCallHandler, guarded_call.cpp) and, as its handler data, the
 * address of the point where the call resumes after an exception. The
 * handler unwinds the routine's frames to that point with the exception code
 * in RAX, so both ways out of the call leave through the same epilogue.
 */

        .text
        .p2align 4
        .globl  GuardedCall
        .def    GuardedCall; .scl 2; .type 32; .endef
        .seh_proc GuardedCall
GuardedCall:
        .seh_handler GuardedCallHandler, @except
        /* Home area for the routine's four register arguments; 40 keeps the
         * stack 16-byte aligned at the call. */
        subq    $40, %rsp
        .seh_stackalloc 40
        .seh_endprologue

        movq    %rcx, %rax              /* Routine */
        movq    %rdx, %rcx              /* its Context */
        callq   *%rax
        /* The return address must lie in the body: one that points at the
         * epilogue would be read as "already leaving" by the unwinder, which
         * then skips this frame's handler. */
        nop
.Lresume:                               /* RAX: the status to return */
        addq    $40, %rsp
        ret

        .seh_handlerdata
        .rva    .Lresume
        .text
        .seh_endproc
