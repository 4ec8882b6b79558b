/* slcanengine: this project's own native SLCAN library, a C interface over the SLCAN
 * protocol driver (hand/can_utils/slcan/slcan.hpp). slcanbridge finds it beside itself
 * under the platform-tagged name (libslcanengine_linux_x86_64.so, ...) and binds exactly
 * these eight functions, and slcan_cancel, slcan_cancel_ticket with slcan_connect_after,
 * slcan_refused_frames, slcan_last_refusal and slcan_adapter_answered when present.
 *
 *     void* h = slcan_create("/dev/ttyACM0", 921600, 1000000, 2000000, 1.0, 0);
 *     if (!h || slcan_connect(h) != 0) puts(slcan_last_error());
 *     slcan_send_frame(h, 0x7F0, payload, 20, 0, 0, 1, 1);
 *     int n = slcan_receive_frame(h, 0.1, &ts, &id, &dlc, &ext, &rtr, buf, 64, &len, &fd, &brs, &esi);
 *     slcan_disconnect(h);
 *     slcan_destroy(h);
 *
 * Contract:
 *  - Results: slcan_create returns NULL on failure; slcan_connect and slcan_send_frame
 *    return 0 on success and -1 on failure; slcan_receive_frame returns 1 with a frame,
 *    0 when none came within the time-out and -1 on failure; slcan_is_connected 1 from a
 *    successful connect until disconnect or until the reader sees the port vanish, else 0.
 *    After a failure slcan_last_error() gives its text (UTF-8).
 *  - slcan_send_frame returns SLCAN_INVALID_ARGUMENT (-2), writing nothing, for a frame
 *    it cannot carry: an identifier over 0x7FF (standard) or 0x1FFFFFFF (extended), an
 *    `extended` other than 0 or 1, a payload over 8 (classic) or 64 bytes.
 *  - The last-error text is per thread: a failure on one thread never shows on another.
 *    The pointer stays valid until the same thread's next call into the library.
 *  - data_bitrate -1 (or any value <= 0): classic CAN only. timeout: seconds, the
 *    adapter's command and serial time-out. enable_feedback: 1 waits for the adapter's
 *    reply to every command and frame; a frame or a start-up setting whose reply the
 *    adapter refused, or did not give (or not provably its own) in time, fails.
 *  - slcan_receive_frame: timeout in seconds; negative waits until a frame comes or the
 *    handle is disconnected or destroyed or the adapter is not connected (then 0). Time stamps are milliseconds of the
 *    host's wall clock; dlc is the DLC code (0..15 for CAN FD); extended, remote, is_fd,
 *    brs and esi are 0 or 1. A frame longer than `capacity` fails (-1) and is dropped.
 *  - Threads: one send and any number of receives may run at once on one handle;
 *    slcan_disconnect and slcan_destroy wake a waiting receive. slcan_destroy waits for
 *    calls in flight on the handle to return, then frees it; no call may follow it.
 *  - No C++ exception crosses this interface.
 */
#ifndef HAND_CAN_UTILS_SLCAN_SLCANENGINE_H
#define HAND_CAN_UTILS_SLCAN_SLCANENGINE_H

#include <stdint.h>

#if defined(_WIN32)
#define SLCANENGINE_API __declspec(dllexport)
#else
#define SLCANENGINE_API __attribute__((visibility("default")))
#endif

#define SLCAN_INVALID_ARGUMENT (-2)

#ifdef __cplusplus
extern "C" {
#endif

SLCANENGINE_API void* slcan_create(const char* port, int tty_baudrate, int arbitration_bitrate, int data_bitrate,
                                   double timeout, int enable_feedback);
SLCANENGINE_API void slcan_destroy(void* handle);
SLCANENGINE_API int slcan_connect(void* handle);
SLCANENGINE_API void slcan_disconnect(void* handle);
SLCANENGINE_API int slcan_send_frame(void* handle, uint32_t can_id, const uint8_t* data, int len, int extended,
                                     int remote, int is_fd, int brs);
SLCANENGINE_API int slcan_receive_frame(void* handle, double timeout, int64_t* timestamp, uint32_t* can_id, int* dlc,
                                        int* extended, int* remote, uint8_t* data, int capacity, int* len, int* is_fd,
                                        int* brs, int* esi);
SLCANENGINE_API int slcan_is_connected(void* handle);
SLCANENGINE_API const char* slcan_last_error(void);
/* From another thread: a running slcan_connect fails at once (after closing the adapter),
 * a send waiting for the adapter's answer returns. Cleared by the next slcan_connect. */
SLCANENGINE_API void slcan_cancel(void* handle);
/* The number of slcan_cancel calls so far (0 for a null handle). slcan_connect_after with
 * it fails as cancelled when a slcan_cancel came after it was read, even one that came
 * before the connect began. */
SLCANENGINE_API uint64_t slcan_cancel_ticket(void* handle);
SLCANENGINE_API int slcan_connect_after(void* handle, uint64_t ticket);
/* Frames the adapter refused after slcan_send_frame returned 0 (feedback off), since
 * slcan_create; 0 for a null handle. */
SLCANENGINE_API int64_t slcan_refused_frames(void* handle);
/* The meaning of the last such refusal (UTF-8, "" before the first), copied into `text`
 * of `capacity` bytes, cut and NUL-terminated; returns its full length in bytes. */
SLCANENGINE_API int slcan_last_refusal(void* handle, char* text, int capacity);
/* 1 when the adapter has answered anything since slcan_connect began, 0 when nothing
 * answered (no adapter on the port, or firmware that answers nothing: nothing written is
 * confirmed) or for a null handle. */
SLCANENGINE_API int slcan_adapter_answered(void* handle);

#ifdef __cplusplus
}
#endif

#endif
