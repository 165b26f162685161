// Saves the settings held in memory (SettingsStore) about a second after the
// last change, on the store's saving thread, so typing in a field writes
// nothing per keystroke; flush() writes at once (the window closing).
#pragma once

namespace varnel::gui {

namespace settings_saver {

// How long after the last change the settings are written.
inline constexpr int kDelayMs = 1000;

// Connects the store's changes to the save timer; harmless to call again.
void install();
// Stops the timer and writes what is pending now, waiting for it.
void flush();
// Stops the timer and hands what is pending to the saving thread (a run is
// starting: nothing of what the user set may be lost if it crashes).
void save_soon();

}  // namespace settings_saver

}  // namespace varnel::gui
