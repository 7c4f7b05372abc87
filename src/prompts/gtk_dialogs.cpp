// The dialog module: GTK behind the C interface of dialogs_api.h.

#include "prompts/dialogs_api.h"

#include <cstdlib>
#include <gtk/gtk.h>

struct QuorvaneDialogs {
  GtkWidget* root; // never shown; the parent of every box
};

namespace {

// A question box while it is open.
struct Question {
  GtkDialog* dialog;
  guint timer; // 0 once fired or removed
};

// Time ran out without an answer: that is a Yes.
gboolean on_timer(gpointer question_) {
  auto* question = static_cast<Question*>(question_);
  question->timer = 0; // the source is gone once this returns
  gtk_dialog_response(question->dialog, GTK_RESPONSE_YES);
  return G_SOURCE_REMOVE;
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
                         unsigned timeout_ms) {
  Question question{new_box(dialogs, GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO, title, text), 0};
  // Yes is the default, as when time runs out: Enter answers Yes.
  gtk_dialog_set_default_response(question.dialog, GTK_RESPONSE_YES);
  gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(question.dialog, GTK_RESPONSE_YES));
  question.timer = g_timeout_add(timeout_ms, on_timer, &question);
  const int response = gtk_dialog_run(question.dialog);
  if (question.timer != 0) g_source_remove(question.timer); // answered before the time ran out
  finish(question.dialog);
  return response == GTK_RESPONSE_YES ? 1 : 0;
}

void quorvane_dialogs_notify(QuorvaneDialogs* dialogs, const char* title, const char* text) {
  GtkDialog* box = new_box(dialogs, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, title, text);
  gtk_dialog_run(box);
  finish(box);
}

} // extern "C"
