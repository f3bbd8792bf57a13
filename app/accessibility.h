#pragma once
// Keyboard and screen-reader support applied by the window once it has
// composed every panel and tab, so the tabs keep building their widgets as
// they like and still get the same treatment.

#include <QString>

class QLabel;
class QTabWidget;
class QWidget;

// Gives every input below `root` a name a screen reader speaks:
//  - an input whose caption label stands right before it in its layout (the
//    cell to its left in a grid row, the item before it in a box layout) gets
//    that label as its buddy and the label's text, without the trailing colon
//    and mnemonic ampersands, as its accessible name ("Host:" -> "Host");
//  - a text pane without a caption is named after the group box around it,
//    or, outside any group box, after its tab ("Version Info output");
//  - the few inputs that have none of these (the list of found devices) get
//    a fixed name.
// A caption is a QLabel whose text ends with ':'. An input that already has
// an accessible name keeps it.
void name_inputs_from_labels(QWidget* root);

// Puts the focus chain below `root` (a main window: its central widget) in
// the order the layouts show the widgets: rows top to bottom, each row left
// to right, a group box or splitter pane as a whole, a tab widget's bar
// followed by its pages.
void order_focus_chain(QWidget* root);

// Ctrl+1 ... Ctrl+9 open the tabs of `tabs` in their order (the shortcut is
// shown as the tab's tool tip) and move the keyboard focus onto the page.
void add_tab_shortcuts(QWidget* window, QTabWidget* tabs);

// The caption text as it is spoken: "UDP Port:" -> "UDP Port", "&Host:" -> "Host".
QString spoken_caption(const QString& label_text);

// The window's composition step calls this once: names, focus order, shortcuts.
void make_keyboard_and_reader_friendly(QWidget* window, QTabWidget* tabs);
