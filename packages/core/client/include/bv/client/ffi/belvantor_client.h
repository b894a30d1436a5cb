/* The exported functions of libbelvantor_client.so, callable from C.
 *
 * Texts returned by the library are NUL-terminated UTF-8, owned by the
 * caller until handed back to bv_string_free, exactly once. Text arguments
 * are read during the call only. No call lets a failure escape: each answers
 * its neutral value (0, NULL or nothing) instead.
 *
 * A BvScreen is a counted reference to a session's latest picture: 4 bytes
 * a pixel (red, green, blue, alpha 255), rows of width pixels without gaps.
 * Every reference the library hands out is released with bv_screen_release. */
#ifndef BV_CLIENT_FFI_BELVANTOR_CLIENT_H
#define BV_CLIENT_FFI_BELVANTOR_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct BvScreen BvScreen;

/* Called on the decoding thread after each new picture, with the user
 * pointer given alongside it. */
typedef void (*BvFrameCallback)(void* user);

/* A new text "0.1.0"; NULL on an internal failure. */
char* bv_version(void);

/* Frees a text that the library returned; NULL is ignored. */
void bv_string_free(char* text);

/* Replaces the screen's frame callback; a NULL callback clears it. An old
 * callback that is running when this is called is let finish first. */
void bv_screen_notify(BvScreen* screen, BvFrameCallback callback, void* user);

/* Copies the latest picture to `destination` when `capacity` holds all of
 * it, writes its width and height to the pointers that are not NULL, and
 * answers its length in bytes either way (a NULL destination or a capacity
 * of 0 asks for the size only). A NULL screen answers 0. */
size_t bv_screen_copy(BvScreen* screen, uint8_t* destination, size_t capacity, uint32_t* width,
                      uint32_t* height);

/* Releases one reference; the last frees the screen. NULL is ignored. */
void bv_screen_release(BvScreen* screen);

#ifdef __cplusplus
}
#endif

#endif
