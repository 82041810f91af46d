/* Included before every libloc source file when it is built with mingw-w64
   (scripts/libloc-build.sh): what the POSIX headers it includes would give. */
#ifndef VIRELLE_LIBLOC_COMPAT_MINGW_H
#define VIRELLE_LIBLOC_COMPAT_MINGW_H
/* libloc addresses IPv6 words as s6_addr32; mingw-w64 declares that member
   only for Cygwin. The union keeps its size; in6_addr is never a member of a
   structure shared with the program. */
#define __INSIDE_CYGWIN__
#include <stdint.h>
#include <in6addr.h>
#undef __INSIDE_CYGWIN__
#define WIN32_LEAN_AND_MEAN
#define NOGDI
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <io.h>
#include <ctype.h>
#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>
/* Names of Windows' headers that libloc uses for its own: a log macro and a
   label. */
#undef ERROR
#undef DELETE

/* endian.h: x86-64 Windows is little-endian. libloc's headers use these
   without including it. */
#define htobe16(x) __builtin_bswap16(x)
#define htobe32(x) __builtin_bswap32(x)
#define htobe64(x) __builtin_bswap64(x)
#define be16toh(x) __builtin_bswap16(x)
#define be32toh(x) __builtin_bswap32(x)
#define be64toh(x) __builtin_bswap64(x)

#define secure_getenv getenv
#define reallocarray(ptr, nmemb, size) realloc((ptr), (nmemb) * (size))

static inline char* strcasestr(const char* haystack, const char* needle) {
	size_t n = strlen(needle);
	for (; *haystack != '\0'; haystack++)
		if (_strnicmp(haystack, needle, n) == 0)
			return (char*)haystack;
	return n == 0 ? (char*)haystack : NULL;
}

/* The read-only mapping of a whole file that libloc makes of its database,
   through Windows' file mappings (sys/mman.h). */
#define PROT_READ 1
#define MAP_SHARED 1
#define MAP_FAILED ((void*)-1)
#define MADV_RANDOM 1
static inline void* mmap(void* addr, size_t length, int prot, int flags, int fd, long offset) {
	(void)addr; (void)prot; (void)flags;
	HANDLE file = (HANDLE)_get_osfhandle(fd);
	if (file == INVALID_HANDLE_VALUE || offset != 0) {
		errno = EBADF;
		return MAP_FAILED;
	}
	HANDLE mapping = CreateFileMappingW(file, NULL, PAGE_READONLY, 0, 0, NULL);
	if (mapping == NULL) {
		errno = EACCES;
		return MAP_FAILED;
	}
	void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, length);
	/* The view keeps the mapping open. */
	CloseHandle(mapping);
	if (view == NULL) {
		errno = ENOMEM;
		return MAP_FAILED;
	}
	return view;
}
static inline int munmap(void* addr, size_t length) {
	(void)length;
	if (!UnmapViewOfFile(addr)) {
		errno = EINVAL;
		return -1;
	}
	return 0;
}
static inline int madvise(void* addr, size_t length, int advice) {
	(void)addr; (void)length; (void)advice;
	return 0;
}
#endif
