/*
 * TrellisLib: the public interface of libtrellis.so.
 *
 * Conventions:
 *  - Every function is a plain C function; the header compiles as C99 and C++.
 *  - Texts are NUL-terminated UTF-8 and never null, both ways.
 *  - Counts are int32_t; a count below 1 means an empty array, and its
 *    pointer is not read.
 *  - Records and texts returned by the library are allocated by it and freed
 *    only through their release function; an empty result is still allocated
 *    and still released.
 *  - No function reports failure by an error code: each returns its failure
 *    result (an empty record or array, "", or false) and logs an Error line.
 *  - Callbacks receive the host's context pointer first. The log callback may
 *    run on any of the library's threads, several at a time: it must be
 *    thread-safe and must return promptly.
 */
#ifndef TRELLIS_H
#define TRELLIS_H

#include <stdbool.h>
#include <stdint.h>

#if defined(__GNUC__)
#define TRELLIS_EXPORT __attribute__((visibility("default")))
#else
#define TRELLIS_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Log levels: the letter handed with each log line. */
#define TRELLIS_LOG_VERBOSE 86 /* 'V': progress and diagnostics */
#define TRELLIS_LOG_ERROR 69   /* 'E': failures */

/* Receives one log line. `text` is valid only during the call. */
typedef void (*TrellisLogCallback)(void* context, int32_t level, const char* text);

#ifdef __cplusplus
}
#endif

#endif /* TRELLIS_H */
