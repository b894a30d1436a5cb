/* The exported functions of libbelvantor_client.so, callable from C.
 *
 * Texts returned by the library are NUL-terminated UTF-8, owned by the
 * caller until handed back to bv_string_free, exactly once. Text arguments
 * are read during the call only. No call lets a failure escape: each answers
 * its neutral value (0, NULL or nothing) instead.
 *
 * A BvScreen is a counted reference to a session's latest picture: 4 bytes
 * a pixel (red, green, blue, alpha 255), rows of width pixels without gaps.
 * Every reference the library hands out is released with bv_screen_release.
 *
 * Hosts and sessions are named by ids from one counter (1 first, 0 means
 * refused); an id of the other kind, or one never handed out, names nothing
 * and the call answers 0, NULL or nothing. Every call but bv_host_start
 * returns at once. */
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

/* Starts the one host from a JSON HostConfig, after stopping every running
 * host and waiting up to 5 s for each to end; its id, or 0 when the
 * document does not read (the running host is then left alone). */
uint64_t bv_host_start(const char* config);

/* The host's next event as a JSON object text, or NULL when none waits. */
char* bv_host_poll(uint64_t host);

/* Applies a JSON Settings object; an unreadable one changes nothing. */
void bv_host_set(uint64_t host, const char* settings);

/* Answers a pending prompt (accept 1 or 0); later answers are ignored. */
void bv_host_answer(uint64_t host, uint32_t prompt, uint8_t accept);

/* Ends the controller session that runs on the host, if any. */
void bv_host_end_session(uint64_t host);

/* Stops the host without waiting; its unread events are lost. */
void bv_host_stop(uint64_t host);

/* Starts a controller session from a JSON SessionRequest; its id, or 0
 * when the document does not read. */
uint64_t bv_session_start(const char* request);

/* The session's next event as a JSON object text, or NULL when none waits. */
char* bv_session_poll(uint64_t session);

/* Queues a JSON array of input items as one batch: 1 when the session
 * exists and the text is an array (items that do not read are skipped),
 * else 0. 1 does not say that the input reached the other computer. */
int32_t bv_session_input(uint64_t session, const char* items);

/* A new reference to the session's screen, or NULL. */
BvScreen* bv_session_screen(uint64_t session);

/* Ends the session; its closing events can still be polled. */
void bv_session_end(uint64_t session);

/* Forgets the session (ending it first when it runs); its events are lost.
 * Screen references taken before stay valid. */
void bv_session_free(uint64_t session);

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
