// Shared definitions of the korvix kernels.
//
// Build macros: GPU_SHAPE (set by the host for GPU devices) picks the
// arithmetic's shape; VECTOR_SIZE (1, 2, 4, 8, 16) is the number of candidates one
// work item tests, one per vector lane. SMALL_EXP is a speed hint only (see
// k_form_f in 30_engine.cl): it never changes a result. KORVIX_TEST_RESIDUES
// adds the residue-writing twins "test_<kernel>" of the factoring kernels used
// by the device tests. The host composes them all in one place
// (build_options in src/opencl/kernel_shape.cpp).
//
// Every helper name of these pieces starts with k_, m64_ or m96_. Helpers are
// static inline: a GPU compiler that keeps one out of line (k_run, called by
// every kernel, often is) must find its definition in this unit, which a
// plain C99 inline function does not give.

// GPU_SHAPE selects the arithmetic shaped for graphics cards (uint limbs,
// single-precision set-up, no double precision anywhere, so devices without
// cl_khr_fp64 build it); without it the CPU shapes' quotient estimates use
// double precision.
#ifndef GPU_SHAPE
#pragma OPENCL EXTENSION cl_khr_fp64 : enable
#endif

// Helpers take and return vectors of up to 16 64-bit lanes. A clang-based
// compiler for a CPU without 512-bit vector registers warns that such
// arguments would be passed differently between separately compiled units;
// everything here is one unit and inlined, so the warning says nothing about
// these kernels.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wpsabi"
#endif

#ifndef VECTOR_SIZE
#define VECTOR_SIZE 1
#endif

#if VECTOR_SIZE != 1 && VECTOR_SIZE != 2 && VECTOR_SIZE != 4 && VECTOR_SIZE != 8 && VECTOR_SIZE != 16
#error "VECTOR_SIZE must be 1, 2, 4, 8 or 16"
#endif

// Lane types. Only explicit vector types vectorize on CPU drivers, so every
// per-candidate value is one of these.
#if VECTOR_SIZE == 1
typedef uint k_u32;
typedef ulong k_u64;
typedef float k_f32;
#define k_cvt_u64(x) convert_ulong(x)
#define k_cvt_u32(x) convert_uint(x)
#define k_cvt_f32(x) convert_float(x)
#define k_cvt_u32_f32(x) convert_uint_rtz(x)
#ifndef GPU_SHAPE
typedef double k_f64;
#define k_cvt_f64(x) convert_double(x)
#define k_cvt_u32_f64(x) convert_uint_rtz(x)
#define k_as_f64(x) as_double(x)
#endif
#define k_vload(i, p) ((p)[i])
typedef long k_s64;
#define k_as_s64(x) as_long(x)
#define k_as_u64(x) as_ulong(x)
// Comparisons give 1 on scalars and -1 on vectors: these turn either into an
// all-ones mask of the operand width.
#define k_mask32(c) (0u - (uint)(c))
#define k_mask64(c) (0ul - (ulong)(c))
#define k_any(c) (c)
#define k_all(c) (c)
#else
#define K_PASTE_(a, b) a##b
#define K_PASTE(a, b) K_PASTE_(a, b)
typedef K_PASTE(uint, VECTOR_SIZE) k_u32;
typedef K_PASTE(ulong, VECTOR_SIZE) k_u64;
typedef K_PASTE(float, VECTOR_SIZE) k_f32;
#define k_cvt_u64(x) K_PASTE(convert_ulong, VECTOR_SIZE)(x)
#define k_cvt_u32(x) K_PASTE(convert_uint, VECTOR_SIZE)(x)
#define k_cvt_f32(x) K_PASTE(convert_float, VECTOR_SIZE)(x)
#define k_cvt_u32_f32(x) K_PASTE(K_PASTE(convert_uint, VECTOR_SIZE), _rtz)(x)
#ifndef GPU_SHAPE
typedef K_PASTE(double, VECTOR_SIZE) k_f64;
#define k_cvt_f64(x) K_PASTE(convert_double, VECTOR_SIZE)(x)
#define k_cvt_u32_f64(x) K_PASTE(K_PASTE(convert_uint, VECTOR_SIZE), _rtz)(x)
#define k_as_f64(x) K_PASTE(as_double, VECTOR_SIZE)(x)
#endif
#define k_vload(i, p) K_PASTE(vload, VECTOR_SIZE)(i, p)
typedef K_PASTE(long, VECTOR_SIZE) k_s64;
#define k_as_s64(x) K_PASTE(as_long, VECTOR_SIZE)(x)
#define k_as_u64(x) K_PASTE(as_ulong, VECTOR_SIZE)(x)
#define k_mask32(c) K_PASTE(as_uint, VECTOR_SIZE)(c)
#define k_mask64(c) K_PASTE(as_ulong, VECTOR_SIZE)(c)
#define k_any(c) any(c)
#define k_all(c) all(c)
#endif

// Smallest lane, for choices made once per work item.
#if VECTOR_SIZE == 1
#define k_hmin(v) (v)
#elif VECTOR_SIZE == 2
#define k_hmin(v) min((v).s0, (v).s1)
#elif VECTOR_SIZE == 4
#define k_hmin(v) k_hmin2(min((v).lo, (v).hi))
#elif VECTOR_SIZE == 8
#define k_hmin(v) k_hmin2(k_halfmin(min((v).lo, (v).hi)))
#else
#define k_hmin(v) k_hmin2(k_halfmin(k_halfmin(min((v).lo, (v).hi))))
#endif
#define k_hmin2(v) min((v).s0, (v).s1)
#define k_halfmin(v) min((v).lo, (v).hi)  // halves the width

// Largest lane, likewise.
#if VECTOR_SIZE == 1
#define k_hmax(v) (v)
#elif VECTOR_SIZE == 2
#define k_hmax(v) max((v).s0, (v).s1)
#elif VECTOR_SIZE == 4
#define k_hmax(v) k_hmax2(max((v).lo, (v).hi))
#elif VECTOR_SIZE == 8
#define k_hmax(v) k_hmax2(k_halfmax(max((v).lo, (v).hi)))
#else
#define k_hmax(v) k_hmax2(k_halfmax(k_halfmax(max((v).lo, (v).hi))))
#endif
#define k_hmax2(v) max((v).s0, (v).s1)
#define k_halfmax(v) max((v).lo, (v).hi)

// 1/x in single precision for the set-up's quotient estimates, whose bounds
// allow 3 ulp (m64_shl, m96_shl). A division compiles to a correctly rounded
// sequence with a slow path; graphics cards have a reciprocal instruction of
// at most 1 ulp (NVIDIA's rcp.approx, AMD's v_rcp_f32). Their only
// difference from 1/x is on denormal results and on inputs near the largest
// float, and x here is an f of 1 to 2^96, whose 1/x is a normal float. CPU
// drivers keep the division: their fast reciprocals are only 12 bits good.
#if defined(GPU_SHAPE) && defined(__NVPTX__) && VECTOR_SIZE == 1
static inline float k_recip(float x) {
  float r;
  __asm__("rcp.approx.ftz.f32 %0, %1;" : "=f"(r) : "f"(x));
  return r;
}
#elif defined(GPU_SHAPE) && defined(__AMDGCN__) && VECTOR_SIZE == 1
#define k_recip(x) __builtin_amdgcn_rcpf(x)
#else
#define k_recip(x) ((k_f32)(1.0f) / (x))
#endif

#define K_LO32 0xFFFFFFFFul
#define K_SIGN64 0x8000000000000000ul

// Low and high 32-bit halves of 64-bit lanes.
#define k_lo(x) k_cvt_u32((x)&K_LO32)
#define k_hi(x) k_cvt_u32((x) >> 32)
// 32x32 -> 64 product; zero-extended operands compile to one multiply per
// lane pair on x86 (vpmuludq), which beats mul_hi on uint vectors.
#define k_mul(a, b) (k_cvt_u64(a) * k_cvt_u64(b))
// the same with a scalar b
#define k_mul_s(a, b) (k_cvt_u64(a) * (ulong)(b))

