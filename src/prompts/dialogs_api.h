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

// Shows a modal Yes/No box, Yes the default button, and waits until it
// closes. Returns 1 for Yes, clicked or taken when `timeout_ms` pass without
// an answer; 0 for No or a box closed otherwise. The timer never outlives the
// box.
int quorvane_dialogs_ask(QuorvaneDialogs* dialogs, const char* title, const char* text,
                         unsigned timeout_ms);

// Shows a modal information box with one OK button and waits until it closes.
void quorvane_dialogs_notify(QuorvaneDialogs* dialogs, const char* title, const char* text);

#ifdef __cplusplus
}
#endif
