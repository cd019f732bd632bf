/* vyx: the C interface. Every function returns 0 or a positive count on success and a negative
 * code on failure unless its comment says otherwise. Strings handed to the caller are released
 * with vyx_free_string. */
#ifndef VYX_VYX_H
#define VYX_VYX_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define VYX_API __attribute__((visibility("default")))
#else
#define VYX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The library version as a static NUL-terminated text ("0.1.0"); never freed. */
VYX_API const char* vyx_version(void);

#ifdef __cplusplus
}
#endif

#endif /* VYX_VYX_H */
