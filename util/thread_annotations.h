// Clang's thread-safety attributes, as LevelDB spells them: the registry's
// lock contract stated where the compiler checks it (the library's build
// with -DGPTL_THREAD_SAFETY=ON and clang). Empty for other compilers.
#pragma once

#if defined(__clang__)
#define GPTL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define GPTL_THREAD_ANNOTATION(x)
#endif

#define GPTL_CAPABILITY(x) GPTL_THREAD_ANNOTATION(capability(x))
#define GPTL_SCOPED_CAPABILITY GPTL_THREAD_ANNOTATION(scoped_lockable)
#define GPTL_GUARDED_BY(x) GPTL_THREAD_ANNOTATION(guarded_by(x))
#define GPTL_REQUIRES(...) GPTL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define GPTL_ACQUIRE(...) GPTL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define GPTL_RELEASE(...) GPTL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define GPTL_EXCLUDES(...) GPTL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
