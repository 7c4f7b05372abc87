#pragma once

// The narrow C interface of the dialog module (quorvane-dialogs.so), the only
// code that touches GTK. The program loads it with dlopen only when dialogs
// are on, so a silent run maps no toolkit library at all.

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QuorvaneDialogs QuorvaneDialogs;   // the window system and the hidden root
typedef struct QuorvaneQuestion QuorvaneQuestion; // a question box while it is open
typedef void (*QuorvaneTimerAction)(QuorvaneQuestion* box, void* data);

// Opens the window system and creates the hidden root window; null when no
// display can be opened.
QuorvaneDialogs* quorvane_dialogs_open(void);
void quorvane_dialogs_close(QuorvaneDialogs* dialogs);

// Shows a modal Yes/No box and waits until it closes. A one-shot timer of
// `timeout_ms` calls `action` if the box is still open then; the timer never
// outlives the box. Returns 1 for Yes, 0 for No or a box closed otherwise.
int quorvane_dialogs_ask(QuorvaneDialogs* dialogs, const char* title, const char* text,
                         unsigned timeout_ms, QuorvaneTimerAction action, void* data);

// Closes an open question box with the answer Yes.
void quorvane_dialogs_answer_yes(QuorvaneQuestion* box);

// Shows a modal information box with one OK button and waits until it closes.
void quorvane_dialogs_notify(QuorvaneDialogs* dialogs, const char* title, const char* text);

#ifdef __cplusplus
}
#endif
