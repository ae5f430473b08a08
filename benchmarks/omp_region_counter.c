/* LD_PRELOAD shim for bench_wait_policy.py: counts the GNU OpenMP runtime's
 * parallel-region starts and explicit barriers, then forwards each call to
 * libgomp. velmora_bench_regions() and velmora_bench_barriers() read the
 * counts (through ctypes.CDLL(None) in the benchmark's child).
 *
 * Every region is a fork and a join of the team, where waiting threads either
 * spin or sleep: that count per iteration is what the wait policy multiplies.
 * The FFTs run inside the core's own regions, so those are all there are.
 *
 * Build: cc -O2 -shared -fPIC -o libompcount.so omp_region_counter.c -ldl
 */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

static long regions;
static long barriers;

long velmora_bench_regions(void) { return __atomic_load_n(&regions, __ATOMIC_RELAXED); }
long velmora_bench_barriers(void) { return __atomic_load_n(&barriers, __ATOMIC_RELAXED); }

/* The extension module is dlopen'ed with RTLD_LOCAL, so libgomp is not in the
 * global scope and dlsym(RTLD_NEXT, ...) finds nothing. A handle of libgomp's
 * own searches libgomp (and its dependencies, which do not include us). */
static void *real(const char *name) {
  static void *gomp;
  void *lib = __atomic_load_n(&gomp, __ATOMIC_ACQUIRE);
  if (!lib) {
    lib = dlopen("libgomp.so.1", RTLD_NOW | RTLD_GLOBAL);
    if (!lib) {
      fprintf(stderr, "omp_region_counter: %s\n", dlerror());
      abort();
    }
    __atomic_store_n(&gomp, lib, __ATOMIC_RELEASE);
  }
  void *f = dlsym(lib, name);
  if (!f) {
    fprintf(stderr, "omp_region_counter: %s not found in libgomp\n", name);
    abort();
  }
  return f;
}

/* Threads may race to fill the cache; they all store the same pointer. */
#define FORWARD(type, name)                                          \
  static type cached;                                                \
  type fn = __atomic_load_n(&cached, __ATOMIC_ACQUIRE);              \
  if (!fn) {                                                         \
    fn = (type)real(name);                                           \
    __atomic_store_n(&cached, fn, __ATOMIC_RELEASE);                 \
  }

typedef void (*body_t)(void *);
typedef void (*parallel_t)(body_t, void *, unsigned, unsigned);
typedef unsigned (*parallel_reductions_t)(body_t, void *, unsigned, unsigned);
typedef void (*parallel_sections_t)(body_t, void *, unsigned, unsigned, unsigned);
typedef void (*parallel_loop_t)(body_t, void *, unsigned, long, long, long, long, unsigned);
typedef void (*parallel_loop_runtime_t)(body_t, void *, unsigned, long, long, long, unsigned);
typedef void (*barrier_t)(void);

void GOMP_parallel(body_t body, void *data, unsigned num_threads, unsigned flags) {
  __atomic_fetch_add(&regions, 1, __ATOMIC_RELAXED);
  FORWARD(parallel_t, "GOMP_parallel")
  fn(body, data, num_threads, flags);
}

unsigned GOMP_parallel_reductions(body_t body, void *data, unsigned num_threads, unsigned flags) {
  __atomic_fetch_add(&regions, 1, __ATOMIC_RELAXED);
  FORWARD(parallel_reductions_t, "GOMP_parallel_reductions")
  return fn(body, data, num_threads, flags);
}

void GOMP_parallel_sections(body_t body, void *data, unsigned num_threads, unsigned count,
                            unsigned flags) {
  __atomic_fetch_add(&regions, 1, __ATOMIC_RELAXED);
  FORWARD(parallel_sections_t, "GOMP_parallel_sections")
  fn(body, data, num_threads, count, flags);
}

/* Combined "parallel for" entry points. GCC 9 and later name schedule(dynamic)
 * and schedule(guided) loops nonmonotonic by default, so those count too. */
#define PARALLEL_LOOP(name)                                                              \
  void name(body_t body, void *data, unsigned num_threads, long start, long end, long incr, \
            long chunk, unsigned flags) {                                                \
    __atomic_fetch_add(&regions, 1, __ATOMIC_RELAXED);                                   \
    FORWARD(parallel_loop_t, #name)                                                      \
    fn(body, data, num_threads, start, end, incr, chunk, flags);                         \
  }

#define PARALLEL_LOOP_RUNTIME(name)                                                      \
  void name(body_t body, void *data, unsigned num_threads, long start, long end, long incr, \
            unsigned flags) {                                                            \
    __atomic_fetch_add(&regions, 1, __ATOMIC_RELAXED);                                   \
    FORWARD(parallel_loop_runtime_t, #name)                                              \
    fn(body, data, num_threads, start, end, incr, flags);                                \
  }

PARALLEL_LOOP(GOMP_parallel_loop_static)
PARALLEL_LOOP(GOMP_parallel_loop_dynamic)
PARALLEL_LOOP(GOMP_parallel_loop_guided)
PARALLEL_LOOP(GOMP_parallel_loop_nonmonotonic_dynamic)
PARALLEL_LOOP(GOMP_parallel_loop_nonmonotonic_guided)
PARALLEL_LOOP_RUNTIME(GOMP_parallel_loop_runtime)
PARALLEL_LOOP_RUNTIME(GOMP_parallel_loop_nonmonotonic_runtime)
PARALLEL_LOOP_RUNTIME(GOMP_parallel_loop_maybe_nonmonotonic_runtime)

/* Explicit "omp barrier" only: the implicit barriers that end worksharing
 * loops (GOMP_loop_end and kin) and regions are not counted. */
/* A barrier reached by a team of one (a region the core ran on the calling
 * thread alone) waits for nobody: only barriers of real teams count. */
typedef int (*num_threads_t)(void);
void GOMP_barrier(void) {
  static num_threads_t team;
  num_threads_t size = __atomic_load_n(&team, __ATOMIC_ACQUIRE);
  if (!size) {
    size = (num_threads_t)real("omp_get_num_threads");
    __atomic_store_n(&team, size, __ATOMIC_RELEASE);
  }
  if (size() > 1) __atomic_fetch_add(&barriers, 1, __ATOMIC_RELAXED);
  FORWARD(barrier_t, "GOMP_barrier")
  fn();
}
