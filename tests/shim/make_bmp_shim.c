/* Loaded into morlan with LD_PRELOAD: instead of the dialogue, the process looks up the
   exported MAKE_BMP with dlsym and calls it once with the arguments in MAKE_BMP_CALL
   ("base tag rows cols west east south north"); the exit code is what MAKE_BMP returned. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

typedef int (*main_fn)(int, char**, char**);
typedef int (*start_fn)(main_fn, int, char**, void (*)(void), void (*)(void), void (*)(void),
                        void*);
typedef int (*make_bmp_fn)(const char*, const char*, const int16_t*, const int16_t*,
                           const double*, const double*, const double*, const double*);

static int call_make_bmp(int argc, char** argv, char** env) {
  (void)argc;
  (void)argv;
  (void)env;
  make_bmp_fn make_bmp = (make_bmp_fn)dlsym(RTLD_DEFAULT, "MAKE_BMP");
  if (make_bmp == NULL) return 200;
  const char* call = getenv("MAKE_BMP_CALL");
  char base[256], tag[64];
  int rows, cols;
  double west, east, south, north;
  if (call == NULL || sscanf(call, "%255s %63s %d %d %lf %lf %lf %lf", base, tag, &rows, &cols,
                             &west, &east, &south, &north) != 8)
    return 201;
  const int16_t r = (int16_t)rows, c = (int16_t)cols;
  return make_bmp(base, tag, &r, &c, &west, &east, &south, &north);
}

int __libc_start_main(main_fn main, int argc, char** argv, void (*init)(void),
                      void (*fini)(void), void (*rtld_fini)(void), void* stack_end) {
  (void)main;
  start_fn real = (start_fn)dlsym(RTLD_NEXT, "__libc_start_main");
  return real(call_make_bmp, argc, argv, init, fini, rtld_fini, stack_end);
}
