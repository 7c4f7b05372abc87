// The dialog module: GTK behind the C interface of dialogs_api.h.

#include "prompts/dialogs_api.h"

#include <cstdlib>
#include <glib-unix.h>
#include <gtk/gtk.h>

struct QuorvaneDialogs {
  GtkWidget* root; // never shown; the parent of every box
};

namespace {

// A box while it is open, with the sources that may close it.
struct OpenBox {
  GtkDialog* dialog;
  guint timer = 0; // 0 once fired or removed
  guint watch = 0;
  bool gone = false;

  // Removes what has not fired yet: nothing may touch a later box.
  void forget_sources() {
    if (timer != 0) g_source_remove(timer);
    if (watch != 0) g_source_remove(watch);
    timer = watch = 0;
  }
};

// Time ran out without an answer: that is a Yes.
gboolean on_timer(gpointer box_) {
  auto* box = static_cast<OpenBox*>(box_);
  box->timer = 0; // the source is gone once this returns
  gtk_dialog_response(box->dialog, GTK_RESPONSE_YES);
  return G_SOURCE_REMOVE;
}

// Whoever asked went away (or spoke out of turn): the box has no one to
// answer to.
gboolean on_watch(gint, GIOCondition, gpointer box_) {
  auto* box = static_cast<OpenBox*>(box_);
  box->watch = 0;
  box->gone = true;
  gtk_dialog_response(box->dialog, GTK_RESPONSE_NONE);
  return G_SOURCE_REMOVE;
}

void watch(OpenBox& box, int fd) {
  if (fd >= 0) {
    box.watch =
        g_unix_fd_add(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_watch, &box);
  }
}

GtkDialog* new_box(QuorvaneDialogs* dialogs, GtkMessageType type, GtkButtonsType buttons,
                   const char* title, const char* text) {
  GtkWidget* box = gtk_message_dialog_new(GTK_WINDOW(dialogs->root), GTK_DIALOG_MODAL, type,
                                          buttons, "%s", text);
  gtk_window_set_title(GTK_WINDOW(box), title);
  gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
  return GTK_DIALOG(box);
}

// Destroys a box and lets the window system see it go before returning.
void finish(GtkDialog* box) {
  gtk_widget_destroy(GTK_WIDGET(box));
  while (gtk_events_pending())
    gtk_main_iteration();
}

} // namespace

extern "C" {

QuorvaneDialogs* quorvane_dialogs_open(void) {
  // Keep the process in the C locale: the log and error messages stay as
  // they are, and the buttons keep their English labels. GTK allows this
  // only before its first start.
  static bool started = false;
  if (!started) gtk_disable_setlocale();
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  started = true;
  auto* dialogs = static_cast<QuorvaneDialogs*>(std::calloc(1, sizeof(QuorvaneDialogs)));
  if (!dialogs) return nullptr;
  dialogs->root = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  return dialogs;
}

void quorvane_dialogs_close(QuorvaneDialogs* dialogs) {
  if (!dialogs) return;
  gtk_widget_destroy(dialogs->root);
  while (gtk_events_pending())
    gtk_main_iteration();
  std::free(dialogs);
}

int quorvane_dialogs_ask(QuorvaneDialogs* dialogs, const char* title, const char* text,
                         unsigned timeout_ms, int watch_fd) {
  OpenBox box{new_box(dialogs, GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO, title, text)};
  // Yes is the default, as when time runs out: Enter answers Yes.
  gtk_dialog_set_default_response(box.dialog, GTK_RESPONSE_YES);
  gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(box.dialog, GTK_RESPONSE_YES));
  box.timer = g_timeout_add(timeout_ms, on_timer, &box);
  watch(box, watch_fd);
  const int response = gtk_dialog_run(box.dialog);
  box.forget_sources();
  finish(box.dialog);
  if (box.gone) return QUORVANE_DIALOGS_GONE;
  return response == GTK_RESPONSE_YES ? QUORVANE_DIALOGS_YES : QUORVANE_DIALOGS_NO;
}

int quorvane_dialogs_notify(QuorvaneDialogs* dialogs, const char* title, const char* text,
                            int watch_fd) {
  OpenBox box{new_box(dialogs, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, title, text)};
  watch(box, watch_fd);
  gtk_dialog_run(box.dialog);
  box.forget_sources();
  finish(box.dialog);
  return box.gone ? QUORVANE_DIALOGS_GONE : QUORVANE_DIALOGS_YES;
}

} // extern "C"
