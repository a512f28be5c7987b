#pragma once
// The platform-free side of the operation chooser and the path pickers: the
// texts they show, and how the answers they give back become chooser codes
// and paths. The Windows window and dialogs, the zenity dialogs and the
// console fallback all go through these functions, so every platform shows
// the same texts and reads answers the same way. Nothing here fails: an
// answer that is not understood is "no choice" (0 or an empty list).

#include <cstddef>
#include <filesystem>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "app/modes.h"

// Title of the chooser window and the prompt above its buttons.
inline constexpr const char* kChooserTitle = "QEV Preset Bundle Wizard";
inline constexpr const char* kChooserPrompt = "Choose an operation:";

// The chooser's buttons are the modes of kModes marked `in_chooser`, in
// that order: create, convert, download. The others are for the command
// line only, and none of the functions below answers with them.
std::vector<const ModeEntry*> chooser_modes();

// Mode of a Windows control id: 101 => create, 102 => convert,
// 103 => download, anything else => none.
ModeId mode_for_control(int control_id);

// Mode of a button text exactly as shown: "Convert .qevspk" => convert,
// "convert .qevspk" => none, "" => none.
ModeId mode_for_label(std::string_view label);

// Mode whose menu number is `number`; none for any other number.
ModeId mode_for_number(long long number);

// Mode of a console menu answer: "1", "2" or "3" => create, convert or
// download; "" => none, " 2" => none, "4" => none.
ModeId mode_for_menu_answer(std::string_view answer);

// Size in wide characters of the buffer that receives the open-file
// dialog's selection: 65 x 1024, room for many files of one folder.
inline constexpr std::size_t kOpenFileBufferChars = 65 * 1024;

// The selection of the Windows open-file dialog, read from its buffer (at
// most `buffer.size()` characters are looked at, so a buffer without its
// closing empty string ends at its size):
//   L"C:\\p\\a.json\0\0"            => {C:\p\a.json}
//   L"C:\\p\0a.json\0b.json\0\0"    => {C:\p joined with a.json, C:\p joined with b.json}
//   L"\0\0"                          => {}
std::vector<std::filesystem::path> split_multi_select(std::wstring_view buffer);

// Each byte becomes one wide character of the same value; meant for the
// plain ASCII texts of the chooser and the pickers: "All" => L"All".
std::wstring widen_ascii(std::string_view text);

// The filter list of the Windows open-file dialog with one entry: the
// label, its pattern, and the closing empty string:
//   ("All", "*.*") => L"All\0*.*\0\0"
std::wstring open_file_filter(std::string_view label, std::string_view pattern);

// The default extension as the Windows open-file dialog takes it, without
// the leading dot: ".json" => L"json", "json" => L"json", "" => L"".
std::wstring open_file_default_extension(std::string_view extension);

// The filter of a zenity file selection for the same entry. Patterns are
// separated by ";" as on Windows, where "*.*" also matches names without a
// dot; zenity takes that to be "*":
//   ("All", "*.*")            => "All | *"
//   ("Presets", "*.json;*.x") => "Presets | *.json *.x"
std::string zenity_file_filter(std::string_view label, std::string_view pattern);

// Paths printed by a zenity selection, one per line; the line break that
// ends the output is dropped and everything else is kept as it stands:
//   "/a b/c\n"    => {"/a b/c"}
//   "/a\n/b\n"    => {"/a", "/b"}
//   ""  or "\n"   => {}
std::vector<std::filesystem::path> split_dialog_output(std::string_view output);

// The console's way of answering a picker: one path per line. Reads one
// line, or with `several` every line up to an empty one or the end of
// input. A trailing carriage return is dropped. End of input or an empty
// first line gives an empty list.
std::vector<std::filesystem::path> read_path_lines(std::istream& in, bool several);

// The console's way of answering the chooser: one line, read with
// mode_for_menu_answer(); end of input gives none.
ModeId read_menu_answer(std::istream& in);
