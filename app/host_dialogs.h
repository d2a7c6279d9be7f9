// Warnings, explanations and the open-file dialog of the host front end.
// Every text goes to stderr as "caption: text"; the boxes and the dialog are
// shown only when the run is not headless.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

// A warning: stderr, then a warning box.
void launcher_warning(const std::string& caption, const std::string& text);
// An explanation: stderr, then an information box.
void host_explanation(const std::string& caption, const std::string& text);

// Pairs of display text and ';'-separated patterns; the first is preselected.
using FileFilterList = std::vector<std::pair<std::string, std::string>>;

// Why no file dialog can be shown ("zenity is not installed", no display,
// a headless run); empty when one can.
std::string host_file_dialog_unavailable();

// The system's open-file dialog ("zenity --file-selection" when it is
// installed and a display is present). False on cancel, failure, no dialog
// or a headless run (which says so on stderr).
bool pick_runtime_file(const std::string& title, const FileFilterList& filters, std::filesystem::path& out);
// The save form of the same dialog: it starts at `preset` (when not empty) and
// asks before it lets the user pick an existing file.
bool pick_save_file(const std::string& title, const FileFilterList& filters, const std::filesystem::path& preset,
                    std::filesystem::path& out);
