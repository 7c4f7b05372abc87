#pragma once

// The narrow C interface of the dialog module (quorvane-dialogs.so), the only
// code that touches GTK. The program loads it with dlopen only when dialogs
// are on, so a silent run maps no toolkit library at all.

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QuorvaneDialogs QuorvaneDialogs; // the window system and the hidden root

// Opens the window system and creates the hidden root window; null when no
// display can be opened.
QuorvaneDialogs* quorvane_dialogs_open(void);
void quorvane_dialogs_close(QuorvaneDialogs* dialogs);

// What closed a box.
enum {
  QUORVANE_DIALOGS_NO = 0,
  QUORVANE_DIALOGS_YES = 1,   // also OK
  QUORVANE_DIALOGS_GONE = -1, // `watch_fd` became readable or hung up
};

// Shows a modal Yes/No box, Yes the default button, and waits until it
// closes. Returns YES for Yes, clicked or taken when `timeout_ms` pass
// without an answer; NO for No or a box closed otherwise; GONE when
// `watch_fd` (-1: none) has something to read or hung up first, which closes
// the box unanswered. The timer and the watch never outlive the box.
int quorvane_dialogs_ask(QuorvaneDialogs* dialogs, const char* title, const char* text,
                         unsigned timeout_ms, int watch_fd);

// Shows a modal information box with one OK button and waits until it
// closes: YES once dismissed, GONE as above.
int quorvane_dialogs_notify(QuorvaneDialogs* dialogs, const char* title, const char* text,
                            int watch_fd);

#ifdef __cplusplus
}
#endif
