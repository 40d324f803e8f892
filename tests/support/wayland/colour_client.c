// A fullscreen Wayland window (wl_shm) showing known colours, for capture
// tests on a headless compositor:
//   colour_client [--color RRGGBB] [--quads] [--noise] [--title TEXT] [--window WxH] [--at X,Y]
// --window: a normal window of that size in place of a fullscreen one (the
// compositor may still choose another size: "SHOWN" says which).
// Prints "FOCUS IN" and "FOCUS OUT" as the keyboard comes and goes (another
// window, such as a system dialog, took it).
// --quads: red, green, blue and white quadrants, for orientation.
// --at: fullscreen on the output whose top-left corner is there, else
// where the compositor puts it.
// --noise: new noise in a 960 × 544 block every frame the compositor shows
// (a screen that changes all the time, for benchmarks).
// Prints "SHOWN WxH" once the compositor has taken the first picture, and
// "RESIZED WxH" each time the compositor gives it another size after that.
// The pointer over the window is a 24 × 24 magenta square with its hot spot
// at (2, 3).
// SIGUSR1 turns the solid colour into its complement, or paints the
// quadrants again: a new picture to capture either way. SIGUSR2 shows the
// same picture again (a new frame for the compositor to send). Either waits
// until the compositor has shown the last picture: a busy compositor that
// reads our requests slowly would otherwise fill the connection, and
// libwayland ends a client whose requests no longer fit.
#define _GNU_SOURCE
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <wayland-client.h>

#include "xdg-shell-client-protocol.h"

static struct wl_compositor* compositor;
static struct wl_shm* shm;
static struct xdg_wm_base* wm;
static struct wl_seat* seat;
static bool wanted_output;
static int wanted_x, wanted_y;
static struct wl_output* chosen_output;
static struct wl_pointer* pointer;
static struct wl_keyboard* keyboard;
static struct wl_surface* cursor_surface;
static struct wl_buffer* cursor_buffer;
static struct wl_surface* surface;
static struct wl_buffer* buffer;
static uint32_t* pixels;
static size_t bytes;
static int width, height;
static bool quads, noise, shown;
static int unshown;  // pictures committed whose frame has not come yet
static bool again;   // a new picture is wanted once they have
static uint32_t seed = 2463534242u;
static uint32_t colour = 0xff0000;
static bool running = true;
static bool windowed;

static void wm_ping(void* data, struct xdg_wm_base* base, uint32_t serial) { xdg_wm_base_pong(base, serial); }
static const struct xdg_wm_base_listener wm_listener = {wm_ping};

static void output_geometry(void* data, struct wl_output* o, int32_t x, int32_t y, int32_t pw, int32_t ph,
                            int32_t subpixel, const char* make, const char* model, int32_t transform) {
  if (x == wanted_x && y == wanted_y) chosen_output = o;
}
static void output_mode(void* data, struct wl_output* o, uint32_t flags, int32_t w, int32_t h, int32_t refresh) {}
static void output_done(void* data, struct wl_output* o) {}
static void output_scale(void* data, struct wl_output* o, int32_t factor) {}
static void output_name(void* data, struct wl_output* o, const char* name) {}
static void output_description(void* data, struct wl_output* o, const char* text) {}
static const struct wl_output_listener output_listener = {output_geometry, output_mode, output_done,
                                                          output_scale, output_name, output_description};

static void global(void* data, struct wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
  if (!strcmp(interface, wl_compositor_interface.name)) {
    compositor = wl_registry_bind(registry, name, &wl_compositor_interface, 4);
  } else if (!strcmp(interface, wl_shm_interface.name)) {
    shm = wl_registry_bind(registry, name, &wl_shm_interface, 1);
  } else if (!strcmp(interface, wl_seat_interface.name)) {
    seat = wl_registry_bind(registry, name, &wl_seat_interface, 1);
  } else if (!strcmp(interface, wl_output_interface.name) && wanted_output) {
    struct wl_output* o = wl_registry_bind(registry, name, &wl_output_interface, version < 4 ? version : 4);
    wl_output_add_listener(o, &output_listener, NULL);
  } else if (!strcmp(interface, xdg_wm_base_interface.name)) {
    wm = wl_registry_bind(registry, name, &xdg_wm_base_interface, 1);
    xdg_wm_base_add_listener(wm, &wm_listener, NULL);
  }
}
static void global_remove(void* data, struct wl_registry* registry, uint32_t name) {}
static const struct wl_registry_listener registry_listener = {global, global_remove};

enum { kCursorSide = 24 };

static void make_cursor(void) {
  const size_t size = kCursorSide * kCursorSide * 4;
  int fd = memfd_create("colour-client-cursor", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, (off_t)size) < 0) exit(1);
  uint32_t* p = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  for (int i = 0; i < kCursorSide * kCursorSide; i++) p[i] = 0xffff00ff;
  munmap(p, size);
  struct wl_shm_pool* pool = wl_shm_create_pool(shm, fd, (int32_t)size);
  cursor_buffer = wl_shm_pool_create_buffer(pool, 0, kCursorSide, kCursorSide, kCursorSide * 4, WL_SHM_FORMAT_ARGB8888);
  wl_shm_pool_destroy(pool);
  close(fd);
  cursor_surface = wl_compositor_create_surface(compositor);
  wl_surface_attach(cursor_surface, cursor_buffer, 0, 0);
  wl_surface_damage(cursor_surface, 0, 0, kCursorSide, kCursorSide);
  wl_surface_commit(cursor_surface);
}

static void pointer_enter(void* data, struct wl_pointer* p, uint32_t serial, struct wl_surface* s, wl_fixed_t x,
                          wl_fixed_t y) {
  wl_pointer_set_cursor(p, serial, cursor_surface, 2, 3);
}
static void pointer_leave(void* data, struct wl_pointer* p, uint32_t serial, struct wl_surface* s) {}
static void pointer_motion(void* data, struct wl_pointer* p, uint32_t time, wl_fixed_t x, wl_fixed_t y) {}
static void pointer_button(void* data, struct wl_pointer* p, uint32_t serial, uint32_t time, uint32_t button,
                           uint32_t state) {}
static void pointer_axis(void* data, struct wl_pointer* p, uint32_t time, uint32_t axis, wl_fixed_t value) {}
static const struct wl_pointer_listener pointer_listener = {pointer_enter, pointer_leave, pointer_motion,
                                                            pointer_button, pointer_axis};

static void keyboard_keymap(void* data, struct wl_keyboard* k, uint32_t format, int32_t fd, uint32_t size) { close(fd); }
static void keyboard_enter(void* data, struct wl_keyboard* k, uint32_t serial, struct wl_surface* s,
                           struct wl_array* keys) {
  printf("FOCUS IN\n");
  fflush(stdout);
}
static void keyboard_leave(void* data, struct wl_keyboard* k, uint32_t serial, struct wl_surface* s) {
  printf("FOCUS OUT\n");
  fflush(stdout);
}
static void keyboard_key(void* data, struct wl_keyboard* k, uint32_t serial, uint32_t time, uint32_t key,
                         uint32_t state) {}
static void keyboard_modifiers(void* data, struct wl_keyboard* k, uint32_t serial, uint32_t depressed,
                               uint32_t latched, uint32_t locked, uint32_t group) {}
static const struct wl_keyboard_listener keyboard_listener = {keyboard_keymap, keyboard_enter, keyboard_leave,
                                                              keyboard_key, keyboard_modifiers};

static void seat_capabilities(void* data, struct wl_seat* s, uint32_t capabilities) {
  if ((capabilities & WL_SEAT_CAPABILITY_POINTER) && !pointer) {
    pointer = wl_seat_get_pointer(s);
    wl_pointer_add_listener(pointer, &pointer_listener, NULL);
  }
  if ((capabilities & WL_SEAT_CAPABILITY_KEYBOARD) && !keyboard) {
    keyboard = wl_seat_get_keyboard(s);
    wl_keyboard_add_listener(keyboard, &keyboard_listener, NULL);
  }
}
static const struct wl_seat_listener seat_listener = {seat_capabilities};

static void paint(void) {
  if (noise && shown) {
    for (int y = 0; y < 544 && y < height; y++) {
      for (int x = 0; x < 960 && x < width; x++) {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        pixels[(size_t)y * width + x] = 0xff000000u | (seed & 0xffffff);
      }
    }
    return;
  }
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x++) {
      uint32_t v = colour;
      if (quads) v = y < height / 2 ? (x < width / 2 ? 0xff0000 : 0x00ff00) : (x < width / 2 ? 0x0000ff : 0xffffff);
      pixels[(size_t)y * width + x] = 0xff000000u | v;
    }
  }
}

static void make_buffer(void) {
  if (buffer) {
    wl_buffer_destroy(buffer);
    munmap(pixels, bytes);
  }
  bytes = (size_t)width * height * 4;
  int fd = memfd_create("colour-client", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, (off_t)bytes) < 0) exit(1);
  pixels = mmap(NULL, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  struct wl_shm_pool* pool = wl_shm_create_pool(shm, fd, (int32_t)bytes);
  buffer = wl_shm_pool_create_buffer(pool, 0, width, height, width * 4, WL_SHM_FORMAT_XRGB8888);
  wl_shm_pool_destroy(pool);
  close(fd);
}

static void frame_done(void* data, struct wl_callback* callback, uint32_t time);
static const struct wl_callback_listener frame_listener = {frame_done};

static void show(void) {
  paint();
  wl_surface_attach(surface, buffer, 0, 0);
  wl_surface_damage(surface, 0, 0, width, height);
  struct wl_callback* callback = wl_surface_frame(surface);
  wl_callback_add_listener(callback, &frame_listener, NULL);
  wl_surface_commit(surface);
  ++unshown;
}

static void show_when_shown(void) {
  if (unshown > 0) {
    again = true;
  } else {
    show();
  }
}

static void frame_done(void* data, struct wl_callback* callback, uint32_t time) {
  wl_callback_destroy(callback);
  --unshown;
  if (!shown) {
    shown = true;
    printf("SHOWN %dx%d\n", width, height);
    fflush(stdout);
  }
  if (noise) {
    show();
  } else if (again && unshown == 0) {
    again = false;
    show();
  }
}

static void surface_configure(void* data, struct xdg_surface* xdg, uint32_t serial) {
  xdg_surface_ack_configure(xdg, serial);
  show();
}
static const struct xdg_surface_listener surface_listener = {surface_configure};

static void toplevel_configure(void* data, struct xdg_toplevel* toplevel, int32_t w, int32_t h, struct wl_array* states) {
  if (w > 0 && h > 0 && (w != width || h != height)) {
    width = w;
    height = h;
    make_buffer();
    // A window already shown that the compositor resizes (its output did).
    if (shown) {
      printf("RESIZED %dx%d\n", width, height);
      fflush(stdout);
    }
  }
}
static void toplevel_close(void* data, struct xdg_toplevel* toplevel) { running = false; }
static const struct xdg_toplevel_listener toplevel_listener = {toplevel_configure, toplevel_close};


int main(int argc, char** argv) {
  const char* title = "colour-client";
  static const struct option options[] = {
      {"color", 1, 0, 'c'}, {"quads", 0, 0, 'q'}, {"noise", 0, 0, 'n'}, {"title", 1, 0, 't'},
      {"window", 1, 0, 'w'}, {"at", 1, 0, 'a'}, {0, 0, 0, 0}};
  int c;
  while ((c = getopt_long(argc, argv, "", options, NULL)) != -1) {
    if (c == 'c') colour = (uint32_t)strtoul(optarg, NULL, 16);
    else if (c == 'q') quads = true;
    else if (c == 'n') noise = true;
    else if (c == 't') title = optarg;
    else if (c == 'w' && sscanf(optarg, "%dx%d", &width, &height) == 2 && width > 0 && height > 0) windowed = true;
    else if (c == 'a') wanted_output = sscanf(optarg, "%d,%d", &wanted_x, &wanted_y) == 2;
    else return 2;
  }
  // Signals arrive through a descriptor polled beside the compositor's
  // (libwayland's own poll restarts after a signal).
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGUSR1);
  sigaddset(&mask, SIGUSR2);
  sigprocmask(SIG_BLOCK, &mask, NULL);
  const int signals = signalfd(-1, &mask, SFD_CLOEXEC);
  struct wl_display* display = wl_display_connect(NULL);
  if (!display) {
    fprintf(stderr, "no compositor at %s\n", getenv("WAYLAND_DISPLAY"));
    return 1;
  }
  struct wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &registry_listener, NULL);
  wl_display_roundtrip(display);
  if (wanted_output) wl_display_roundtrip(display);
  if (wanted_output && !chosen_output) {
    fprintf(stderr, "no output at %d,%d\n", wanted_x, wanted_y);
    return 1;
  }
  if (!compositor || !shm || !wm) {
    fprintf(stderr, "missing globals\n");
    return 1;
  }
  make_cursor();
  if (seat) wl_seat_add_listener(seat, &seat_listener, NULL);
  if (!windowed) {
    width = 640;
    height = 480;
  }
  make_buffer();
  surface = wl_compositor_create_surface(compositor);
  struct xdg_surface* xdg = xdg_wm_base_get_xdg_surface(wm, surface);
  xdg_surface_add_listener(xdg, &surface_listener, NULL);
  struct xdg_toplevel* toplevel = xdg_surface_get_toplevel(xdg);
  xdg_toplevel_add_listener(toplevel, &toplevel_listener, NULL);
  xdg_toplevel_set_title(toplevel, title);
  xdg_toplevel_set_app_id(toplevel, title);
  if (windowed) {
    xdg_toplevel_set_min_size(toplevel, width, height);
    xdg_toplevel_set_max_size(toplevel, width, height);
  } else {
    xdg_toplevel_set_fullscreen(toplevel, chosen_output);
  }
  wl_surface_commit(surface);
  while (running) {
    while (wl_display_prepare_read(display) != 0) wl_display_dispatch_pending(display);
    wl_display_flush(display);
    struct pollfd fds[2] = {{wl_display_get_fd(display), POLLIN, 0}, {signals, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      wl_display_cancel_read(display);
      continue;
    }
    if (fds[0].revents & POLLIN) {
      if (wl_display_read_events(display) < 0) break;
    } else {
      wl_display_cancel_read(display);
      if (fds[0].revents & (POLLERR | POLLHUP)) break;
    }
    wl_display_dispatch_pending(display);
    if (fds[1].revents & POLLIN) {
      struct signalfd_siginfo info;
      if (read(signals, &info, sizeof info) != sizeof info) continue;
      if (info.ssi_signo == SIGUSR1) {
        colour ^= 0xffffff;
        show_when_shown();
      } else if (info.ssi_signo == SIGUSR2) {
        show_when_shown();
      } else {
        running = false;
      }
    }
  }
  wl_display_disconnect(display);
  return 0;
}
