/* mmap, munmap, madvise: compat.h, included first */
