#pragma once
/* Virtual displays behind a plain C interface: the extended screens (tile
 * displays, HiDPI, several modes) and one-mode plain displays (the AirPlay
 * canvas, a fake TV). Every failure is a null handle, false or a display id
 * of 0; nothing throws across this interface. Called on the main thread. */
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct pn_virtual_display pn_virtual_display;

/* Whether this system can make virtual displays. */
bool pn_virtual_display_available(void);

/* Whether an online display has vendor 0x504E, product 1 and this serial;
 * true as well when the display list cannot be read. False for serial 0. */
bool pn_virtual_display_identity_active(uint32_t serial);
bool pn_virtual_display_identity_active_for(uint32_t vendor, uint32_t product, uint32_t serial);

/* A HiDPI tile display offering the given point sizes, the preferred first,
 * each at 60 Hz. Writes its display id to *out_display_id (0 on failure). */
pn_virtual_display* pn_virtual_display_create_modes(const uint32_t* widths, const uint32_t* heights,
                                                    size_t count, uint32_t serial,
                                                    uint32_t* out_display_id);

/* The same display, made without waiting for the system: the handle comes
 * back at once (null when no display can be made; `done` is then never
 * called) and done(context, id) follows once on the main thread with the
 * display id, or 0 when none was made, also when the handle was destroyed
 * first (what was made is then removed). Where a mode switch renegotiates
 * the display's picture stream, it starts in mode `stream_start` (the one it
 * is about to be switched to) instead of the first. While a creation is on
 * its way, its serial counts as online. */
typedef void (*pn_virtual_display_online)(void* context, uint32_t display_id);
pn_virtual_display* pn_virtual_display_create_modes_async(const uint32_t* widths, const uint32_t* heights,
                                                          size_t count, size_t stream_start, uint32_t serial,
                                                          pn_virtual_display_online done, void* context);

/* A display with one plain mode of width × height pixels at 60 Hz. */
pn_virtual_display* pn_virtual_display_create_plain(uint32_t width, uint32_t height, uint32_t serial,
                                                    uint32_t vendor, uint32_t product,
                                                    const char* name, uint32_t* out_display_id);

/* Removes the display and frees the handle; null is ignored. */
void pn_virtual_display_destroy(pn_virtual_display* handle);

#ifdef __cplusplus
}
#endif
