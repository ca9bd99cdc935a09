// Floating-point evaluation order for the whole library.
//
// The fit is defined operation by operation: every product and sum is
// rounded to double on its own, in the order the code writes it. Compilers
// may fuse a*b + c into one fused multiply-add when the target has FMA
// (GCC even across statements, in its default GNU mode), which changes
// results in the last bits. Contraction is switched off here, in the source,
// because R CMD check objects to such flags in src/Makevars.
//
// Include this header first in every translation unit that does floating-
// point work: GCC's pragma applies to the functions defined after it.
// Builds with -ffast-math, or clang's -ffp-contract=fast, override it and
// are not supported.
#ifndef VORN_FP_ORDER_H
#define VORN_FP_ORDER_H

#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#elif defined(_MSC_VER)
#pragma fp_contract(off)
#endif

#endif
