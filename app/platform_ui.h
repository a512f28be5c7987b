#pragma once
// The platform's user interface: the operation chooser and the file and
// folder pickers. Each platform has its own source file (platform_ui-win32.cpp,
// platform_ui-posix.cpp), and the texts and answer handling they share are
// in dialog_text.h; callers never see which one runs. Every call blocks
// until the user answers; a cancel, a closed dialog or end of input is "no
// choice" (0 or an empty list).

#include <filesystem>
#include <string>
#include <vector>

#include "app/modes.h"

// The mode the user chose; ModeId::none when none was chosen.
ModeId choose_operation();

// Existing files chosen by the user (several at once where the system's
// picker allows it, in the picker's order); empty when cancelled.
std::vector<std::filesystem::path> pick_files(const std::string& title, const std::string& filter_label,
                                              const std::string& filter_pattern, const std::string& default_extension);

// Folders chosen by the user (at most one unless `allow_multiple`); empty
// when cancelled.
std::vector<std::filesystem::path> pick_folders(const std::string& title, bool allow_multiple);
