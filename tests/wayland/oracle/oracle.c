/* A native Wayland window for the tests: fullscreen, undecorated, painted in four known
 * colours (top-left red, top-right green, bottom-left blue, bottom-right white), with
 * the default pointer so the compositor has a cursor image to share. It reports what it
 * gets on stdout, one JSON object per line:
 *
 *   {"event":"ready","width":W,"height":H}   mapped, fullscreen at the monitor's size,
 *                                            drawn, and settled for a second
 *   {"event":"focus","in":true|false}        keyboard focus came or went
 *   {"event":"motion","x":X,"y":Y}           window coordinates
 *   {"event":"button","button":N,"pressed":B,"x":X,"y":Y}
 *   {"event":"key","keyval":N,"name":"a","unicode":"a","pressed":B}
 *   {"event":"scroll","dx":DX,"dy":DY,"direction":"up|down|left|right|smooth"}
 *
 * A wheel step comes twice: as a step in its direction, with dx/dy of -1 or 1, then as a
 * "smooth" event with GTK's deltas. Pointer and keyboard events reach the window only
 * once the compositor has told it of a pointer or a keyboard; the first focus event
 * says the keyboard has arrived. The program ends on SIGTERM or SIGINT, or when its
 * stdin closes (so give it a pipe there). Each "f" on stdin flips the bottom-right
 * quadrant between white and black (a screen change, for the benchmarks).
 */
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

/* The compositor may still be fading or scaling a new window in; a picture taken then
 * is not the window's own. */
#define READY_SETTLE_MS 1000

static gboolean ready_sent = FALSE;
static gboolean flipped = FALSE;
static GtkWidget *oracle_window = NULL;
static guint ready_timer = 0;

/* Ends the event's object, writes it as one line and flushes it; a reader that went
 * away ends the program. */
static void emit(GString *line) {
  g_string_append(line, "}\n");
  if (fwrite(line->str, 1, line->len, stdout) != line->len || fflush(stdout) != 0) gtk_main_quit();
  g_string_free(line, TRUE);
}

static GString *begin_event(const char *name) {
  GString *line = g_string_new("{\"event\":\"");
  g_string_append(line, name);
  g_string_append_c(line, '"');
  return line;
}

/* Numbers with a dot whatever the locale, as JSON wants them. */
static void add_number(GString *line, const char *key, double value) {
  char text[G_ASCII_DTOSTR_BUF_SIZE];
  g_string_append_printf(line, ",\"%s\":%s", key, g_ascii_formatd(text, sizeof text, "%.2f", value));
}

static void add_int(GString *line, const char *key, long value) {
  g_string_append_printf(line, ",\"%s\":%ld", key, value);
}

static void add_bool(GString *line, const char *key, gboolean value) {
  g_string_append_printf(line, ",\"%s\":%s", key, value ? "true" : "false");
}

/* Key names and the characters keys type may be quotes, backslashes or control
 * characters (Return types "\r"). */
static void add_string(GString *line, const char *key, const char *value) {
  g_string_append_printf(line, ",\"%s\":\"", key);
  for (const unsigned char *c = (const unsigned char *)value; *c; ++c) {
    if (*c == '"' || *c == '\\')
      g_string_append_printf(line, "\\%c", *c);
    else if (*c < 0x20)
      g_string_append_printf(line, "\\u%04x", *c);
    else
      g_string_append_c(line, (char)*c);
  }
  g_string_append_c(line, '"');
}

static void paint_quadrants(cairo_t *cr, int width, int height) {
  const double half_w = width / 2.0, half_h = height / 2.0;
  const double colours[4][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}};
  for (int i = 0; i < 4; ++i) {
    const double shade = (i == 3 && flipped) ? 0 : 1;
    cairo_set_source_rgb(cr, colours[i][0] * shade, colours[i][1] * shade, colours[i][2] * shade);
    cairo_rectangle(cr, (i % 2) * half_w, (i / 2) * half_h, half_w, half_h);
    cairo_fill(cr);
  }
}

/* Fullscreen and exactly as large as the monitor it is on. */
static gboolean covers_monitor(GtkWidget *window) {
  GdkWindow *gdk_window = gtk_widget_get_window(window);
  if (!gdk_window || !(gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_FULLSCREEN)) return FALSE;
  GdkMonitor *monitor = gdk_display_get_monitor_at_window(gtk_widget_get_display(window), gdk_window);
  if (!monitor) return FALSE;
  GdkRectangle geometry;
  gdk_monitor_get_geometry(monitor, &geometry);
  return gtk_widget_get_allocated_width(window) == geometry.width &&
         gtk_widget_get_allocated_height(window) == geometry.height;
}

static gboolean send_ready(gpointer data) {
  GtkWidget *window = data;
  ready_timer = 0;
  /* Resized or left fullscreen while settling: the next draw starts over. */
  if (!covers_monitor(window)) return G_SOURCE_REMOVE;
  GString *line = begin_event("ready");
  add_int(line, "width", gtk_widget_get_allocated_width(window));
  add_int(line, "height", gtk_widget_get_allocated_height(window));
  emit(line);
  ready_sent = TRUE;
  return G_SOURCE_REMOVE;
}

static gboolean on_draw(GtkWidget *window, cairo_t *cr, gpointer unused) {
  paint_quadrants(cr, gtk_widget_get_allocated_width(window), gtk_widget_get_allocated_height(window));
  if (!ready_sent && !ready_timer && covers_monitor(window))
    ready_timer = g_timeout_add(READY_SETTLE_MS, send_ready, window);
  return TRUE;
}

static gboolean on_focus(GtkWidget *window, GdkEventFocus *event, gpointer unused) {
  GString *line = begin_event("focus");
  add_bool(line, "in", event->in);
  emit(line);
  return FALSE;
}

static gboolean on_motion(GtkWidget *window, GdkEventMotion *event, gpointer unused) {
  GString *line = begin_event("motion");
  add_number(line, "x", event->x);
  add_number(line, "y", event->y);
  emit(line);
  return TRUE;
}

static gboolean on_button(GtkWidget *window, GdkEventButton *event, gpointer unused) {
  /* GTK adds double- and triple-press events after the plain presses; they are not
   * presses of their own. */
  if (event->type != GDK_BUTTON_PRESS && event->type != GDK_BUTTON_RELEASE) return TRUE;
  GString *line = begin_event("button");
  add_int(line, "button", event->button);
  add_bool(line, "pressed", event->type == GDK_BUTTON_PRESS);
  add_number(line, "x", event->x);
  add_number(line, "y", event->y);
  emit(line);
  return TRUE;
}

static gboolean on_key(GtkWidget *window, GdkEventKey *event, gpointer unused) {
  const char *name = gdk_keyval_name(event->keyval);
  char typed[8] = "";
  const gunichar character = gdk_keyval_to_unicode(event->keyval);
  if (character) typed[g_unichar_to_utf8(character, typed)] = '\0';
  GString *line = begin_event("key");
  add_int(line, "keyval", event->keyval);
  add_string(line, "name", name ? name : "");
  add_string(line, "unicode", typed);
  add_bool(line, "pressed", event->type == GDK_KEY_PRESS);
  emit(line);
  return TRUE;
}

/* GTK 3's Wayland backend names horizontal wheel steps mirrored: a step to the left
 * comes as GDK_SCROLL_RIGHT (its smooth event, which follows, has the true sign). */
static GdkScrollDirection true_direction(GdkScrollDirection direction) {
  if (direction == GDK_SCROLL_LEFT) return GDK_SCROLL_RIGHT;
  if (direction == GDK_SCROLL_RIGHT) return GDK_SCROLL_LEFT;
  return direction;
}

static gboolean on_scroll(GtkWidget *window, GdkEventScroll *event, gpointer unused) {
  static const char *const directions[] = {"up", "down", "left", "right", "smooth"};
  const GdkScrollDirection direction = true_direction(event->direction);
  double dx = 0, dy = 0;
  switch (direction) {
    case GDK_SCROLL_UP: dy = -1; break;
    case GDK_SCROLL_DOWN: dy = 1; break;
    case GDK_SCROLL_LEFT: dx = -1; break;
    case GDK_SCROLL_RIGHT: dx = 1; break;
    case GDK_SCROLL_SMOOTH: dx = event->delta_x; dy = event->delta_y; break;
  }
  GString *line = begin_event("scroll");
  add_number(line, "dx", dx);
  add_number(line, "dy", dy);
  add_string(line, "direction", directions[direction]);
  emit(line);
  return TRUE;
}

static gboolean quit_on_signal(gpointer unused) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

/* The test that started us is gone, or wants us gone, when stdin closes. */
static gboolean on_stdin(gint fd, GIOCondition condition, gpointer unused) {
  char buffer[256];
  const ssize_t got = read(fd, buffer, sizeof buffer);
  if (got > 0) {
    for (ssize_t i = 0; i < got; ++i)
      if (buffer[i] == 'f') flipped = !flipped;
    if (oracle_window) gtk_widget_queue_draw(oracle_window);
    return G_SOURCE_CONTINUE;
  }
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

static GtkWidget *create_window(void) {
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "zelbra oracle");
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_widget_set_app_paintable(window, TRUE);
  gtk_widget_add_events(window, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                    GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK | GDK_SCROLL_MASK |
                                    GDK_SMOOTH_SCROLL_MASK | GDK_FOCUS_CHANGE_MASK);
  g_signal_connect(window, "draw", G_CALLBACK(on_draw), NULL);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus), NULL);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus), NULL);
  g_signal_connect(window, "motion-notify-event", G_CALLBACK(on_motion), NULL);
  g_signal_connect(window, "button-press-event", G_CALLBACK(on_button), NULL);
  g_signal_connect(window, "button-release-event", G_CALLBACK(on_button), NULL);
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), NULL);
  g_signal_connect(window, "key-release-event", G_CALLBACK(on_key), NULL);
  g_signal_connect(window, "scroll-event", G_CALLBACK(on_scroll), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_window_fullscreen(GTK_WINDOW(window));
  return window;
}

int main(int argc, char **argv) {
  /* A native Wayland client always: a stray DISPLAY must not turn it into an X client. */
  gdk_set_allowed_backends("wayland");
  if (!gtk_init_check(&argc, &argv)) {
    fprintf(stderr, "oracle: cannot open the Wayland display (WAYLAND_DISPLAY unset or wrong?)\n");
    return 1;
  }
  /* A closed stdout is reported by fwrite, not by a fatal signal. */
  signal(SIGPIPE, SIG_IGN);
  g_unix_signal_add(SIGTERM, quit_on_signal, NULL);
  g_unix_signal_add(SIGINT, quit_on_signal, NULL);
  g_unix_fd_add(STDIN_FILENO, G_IO_IN | G_IO_HUP | G_IO_ERR, on_stdin, NULL);

  oracle_window = create_window();
  gtk_widget_show_all(oracle_window);
  gtk_main();
  return 0;
}
