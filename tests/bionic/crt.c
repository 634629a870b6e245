/*
 * Stand-in for the platform's crtbegin_so.o (and, with
 * GPTL_CRT_EXECUTABLE, crtbegin_dynamic.o), which Debian does not ship for
 * Android: what they give a link, so that scripts/bionic-check.sh links
 * the library and the daemon as the platform would. The results are
 * checked, never run.
 *
 * Both carry the ABI note with the API level (GPTL_ANDROID_API) and the
 * hidden __dso_handle that __cxa_atexit registers destructors under; a
 * library unregisters them with __cxa_finalize when it is unloaded, an
 * executable's _start hands main to bionic's __libc_init.
 */
#include <stddef.h>

#ifndef GPTL_ANDROID_API
#error "GPTL_ANDROID_API must name the API level"
#endif

/* .note.android.ident: namesz, descsz, type 1, "Android", the API level. */
__attribute__((section(".note.android.ident"), aligned(4), used)) static const struct {
    int namesz;
    int descsz;
    int type;
    char name[8];
    int api;
} abi_note = {8, 4, 1, "Android", GPTL_ANDROID_API};

#ifdef GPTL_CRT_EXECUTABLE
__attribute__((visibility("hidden"))) void *__dso_handle = 0;

/* The arrays are the dynamic linker's business in a dynamic executable. */
typedef struct {
    void (**preinit_array)(void);
    void (**init_array)(void);
    void (**fini_array)(void);
} structors_array;

int main(int argc, char **argv, char **envp);
__attribute__((noreturn)) void __libc_init(void *raw_args, void (*onexit)(void),
                                           int (*slingshot)(int, char **, char **),
                                           const structors_array *structors);

__attribute__((used, noreturn)) static void start_main(void *raw_args) {
    static const structors_array structors = {NULL, NULL, NULL};
    __libc_init(raw_args, NULL, main, &structors);
}

__asm__(
    ".globl _start\n"
    ".type _start, %function\n"
    "_start:\n"
    "  mov x0, sp\n"
    "  b start_main\n");
#else
__attribute__((visibility("hidden"))) void *__dso_handle = &__dso_handle;

void __cxa_finalize(void *dso);

__attribute__((destructor, used)) static void on_dlclose(void) { __cxa_finalize(&__dso_handle); }
#endif
