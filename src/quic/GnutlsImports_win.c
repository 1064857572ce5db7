/* On Windows, gnutls.h declares GnuTLS's allocator variables (gnutls_free,
 * gnutls_malloc, ...) as data imported from a DLL, with no switch for a
 * static library: code calling gnutls_free() refers to __imp_gnutls_free,
 * the import table slot a DLL would fill. With GnuTLS linked statically,
 * these slots are plain pointers to the library's own variables. This file
 * must not include gnutls.h (its declarations would clash). */

typedef void* (*rzv_alloc_function)(unsigned long long);
typedef void* (*rzv_calloc_function)(unsigned long long, unsigned long long);
typedef void (*rzv_free_function)(void*);
typedef void* (*rzv_realloc_function)(void*, unsigned long long);
typedef char* (*rzv_strdup_function)(const char*);

extern rzv_alloc_function gnutls_malloc;
extern rzv_calloc_function gnutls_calloc;
extern rzv_free_function gnutls_free;
extern rzv_realloc_function gnutls_realloc;
extern rzv_strdup_function gnutls_strdup;

rzv_alloc_function* __imp_gnutls_malloc = &gnutls_malloc;
rzv_calloc_function* __imp_gnutls_calloc = &gnutls_calloc;
rzv_free_function* __imp_gnutls_free = &gnutls_free;
rzv_realloc_function* __imp_gnutls_realloc = &gnutls_realloc;
rzv_strdup_function* __imp_gnutls_strdup = &gnutls_strdup;
