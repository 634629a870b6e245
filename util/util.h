// Small helpers shared by every layer: RAII owners for the few resources the
// library holds within one call, and little-endian loads from disk images.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <initializer_list>

namespace gptl {

// The direction of a transfer, from partition access down to the SCSI
// command; only the ioctl turns it into its integer.
enum class Direction { kRead, kWrite };

// Move-only owner of a file descriptor. reset() preserves errno so that a
// failure path can close and still report the error that caused it.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    UniqueFd(UniqueFd &&o) noexcept : fd_(o.release()) {}
    UniqueFd &operator=(UniqueFd &&o) noexcept {
        reset(o.release());
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    [[nodiscard]] int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            int saved = errno;
            ::close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

// Owner of a pointer that Close releases (closedir, fclose), closed on every
// path; errno survives the close.
template <typename T, int (*Close)(T *)>
class UniqueHandle {
  public:
    explicit UniqueHandle(T *p) : p_(p) {}
    UniqueHandle(const UniqueHandle &) = delete;
    UniqueHandle &operator=(const UniqueHandle &) = delete;
    ~UniqueHandle() {
        if (p_ != nullptr) {
            int saved = errno;
            (void)Close(p_);
            errno = saved;
        }
    }
    T *get() const { return p_; }
    bool ok() const { return p_ != nullptr; }

  private:
    T *p_;
};

using UniqueDir = UniqueHandle<DIR, ::closedir>;
using UniqueFile = UniqueHandle<FILE, ::fclose>;

// Owner of a malloc'ed buffer; malloc (not new) so that a failed allocation
// is a null pointer, never an exception. Empty until allocate(), so that a
// path which needs no buffer makes no allocation.
class UniqueBuf {
  public:
    UniqueBuf() = default;
    UniqueBuf(const UniqueBuf &) = delete;
    UniqueBuf &operator=(const UniqueBuf &) = delete;
    ~UniqueBuf() { ::free(p_); }
    // Replaces the buffer by one of n bytes; false when malloc fails.
    bool allocate(size_t n) {
        ::free(p_);
        p_ = static_cast<uint8_t *>(::malloc(n));
        return p_ != nullptr;
    }
    uint8_t *get() const { return p_; }

  private:
    uint8_t *p_ = nullptr;
};

// snprintf into a fixed buffer where cutting is the intended bound (paths and
// names of at most n - 1 characters, always terminated).
__attribute__((format(printf, 3, 4))) inline void format_cut(char *out, size_t n, const char *fmt,
                                                             ...) {
    va_list ap;
    va_start(ap, fmt);
    (void)vsnprintf(out, n, fmt, ap);
    va_end(ap);
}

// The parts one after the other, cut like format_cut: at most n - 1
// characters, always terminated. The request path builds its paths with it;
// printf's machinery costs more there than the bytes it copies.
inline void concat_cut(char *out, size_t n, std::initializer_list<const char *> parts) {
    if (n == 0) return;
    size_t at = 0;
    for (const char *p : parts)
        for (; *p != '\0' && at + 1 < n; ++p) out[at++] = *p;
    out[at] = '\0';
}

inline uint16_t load_le16(const uint8_t *p) {
    uint16_t v;
    memcpy(&v, p, sizeof v);
    return __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? v : __builtin_bswap16(v);
}

inline uint32_t load_le32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? v : __builtin_bswap32(v);
}

inline uint64_t load_le64(const uint8_t *p) {
    uint64_t v;
    memcpy(&v, p, sizeof v);
    return __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? v : __builtin_bswap64(v);
}

inline void store_le32(uint8_t *p, uint32_t v) {
    if (__BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__) v = __builtin_bswap32(v);
    memcpy(p, &v, sizeof v);
}

}  // namespace gptl
