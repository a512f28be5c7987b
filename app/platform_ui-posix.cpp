// The chooser and the pickers on Linux. With a graphical display (DISPLAY or
// WAYLAND_DISPLAY set) and zenity on PATH they are zenity dialogs; otherwise
// they are console prompts: the title on standard output, the answer as
// lines of standard input. A closed dialog, end of input or an answer that
// is not understood is "no choice", so a run without a terminal never waits.

#include "app/platform_ui.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/dialog_text.h"

namespace fs = std::filesystem;

namespace {

bool has_graphical_display() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') {
      return true;
    }
  }
  return false;
}

// The executable file `name` in the first folder of PATH that holds one.
std::optional<std::string> find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  const std::string folders = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= folders.size()) {
    const std::size_t end = std::min(folders.find(':', start), folders.size());
    const std::string folder = end > start ? folders.substr(start, end - start) : ".";
    const std::string candidate = folder + "/" + name;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

// zenity, when there is a display to show its dialogs on.
std::optional<std::string> dialog_program() {
  if (!has_graphical_display()) {
    return std::nullopt;
  }
  return find_on_path("zenity");
}

// Runs `program` with `arguments` as its argument vector (no shell) and
// returns what it wrote to standard output. It reads nothing (its standard
// input is /dev/null, so the tool's own input stays for the tool) and its
// error stream is dropped: GTK reports harmless warnings there. A program
// that cannot be started gives an empty output, like a closed dialog.
std::string run_dialog(const std::string& program, const std::vector<std::string>& arguments) {
  // Everything the child needs is prepared before fork: the workflows may
  // already run the logger's flusher thread, so the child only calls
  // async-signal-safe functions until exec.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);

  int out[2];
  if (::pipe(out) != 0) {
    return {};
  }
  ::fcntl(out[0], F_SETFD, FD_CLOEXEC);
  std::cout.flush();
  std::cerr.flush();
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return {};
  }
  if (child == 0) {
    // Moved above the standard descriptors first, in case the tool was
    // started with one of them closed and the pipe took its number.
    const int write_end = ::fcntl(out[1], F_DUPFD, 3);
    const int null_device = ::open("/dev/null", O_RDWR);
    const int nothing = null_device < 0 ? -1 : ::fcntl(null_device, F_DUPFD, 3);
    if (write_end < 0 || nothing < 0 || ::dup2(nothing, 0) < 0 || ::dup2(write_end, 1) < 0 || ::dup2(nothing, 2) < 0) {
      ::_exit(127);
    }
    // The tool blocks the interrupt signals in all its threads (one thread
    // waits for them); the dialog takes them as any program does.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);

  std::string output;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(out[0], chunk, sizeof chunk);
    if (n > 0) {
      output.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // zenity ends with 0 after OK and with 1 after an extra button, Cancel or
  // a closed window; only what it printed tells the answer.
  return output;
}

std::string option(const std::string& name, const std::string& value) { return "--" + name + "=" + value; }

std::vector<std::string> several_selections() { return {"--multiple", "--separator=\n"}; }

void show_title(const std::string& title) { std::cout << title << std::endl; }

}  // namespace

ModeId choose_operation() {
  if (const auto zenity = dialog_program()) {
    // A question dialog whose only buttons are the three modes; zenity
    // prints the text of the pressed one.
    std::vector<std::string> arguments{"--question", option("title", kChooserTitle), option("text", kChooserPrompt),
                                       "--no-markup", "--switch"};
    for (const ModeEntry* mode : chooser_modes()) {
      arguments.push_back(option("extra-button", mode->label));
    }
    std::string answer = run_dialog(*zenity, arguments);
    if (!answer.empty() && answer.back() == '\n') {
      answer.pop_back();
    }
    return mode_for_label(answer);
  }
  // The menu is for a person at a terminal; answers piped in need no menu,
  // and a run without input stays silent.
  if (::isatty(0)) {
    std::cout << kChooserPrompt << '\n';
    for (const ModeEntry* mode : chooser_modes()) {
      std::cout << "  " << static_cast<int>(mode->id) << ": " << mode->label << '\n';
    }
    std::cout.flush();
  }
  return read_menu_answer(std::cin);
}

std::vector<fs::path> pick_files(const std::string& title, const std::string& filter_label,
                                 const std::string& filter_pattern, const std::string& /*default_extension*/) {
  if (const auto zenity = dialog_program()) {
    // The dialog only offers existing files, so a default extension has
    // nothing to complete.
    std::vector<std::string> arguments{"--file-selection", option("title", title),
                                       option("file-filter", zenity_file_filter(filter_label, filter_pattern))};
    const auto several = several_selections();
    arguments.insert(arguments.end(), several.begin(), several.end());
    return split_dialog_output(run_dialog(*zenity, arguments));
  }
  // One line: the answers to the next prompts follow on the next lines.
  show_title(title);
  return read_path_lines(std::cin, false);
}

bool pickers_can_ask() { return dialog_program().has_value() || ::isatty(0); }

std::vector<fs::path> pick_folders(const std::string& title, bool allow_multiple) {
  if (const auto zenity = dialog_program()) {
    std::vector<std::string> arguments{"--file-selection", "--directory", option("title", title)};
    if (allow_multiple) {
      const auto several = several_selections();
      arguments.insert(arguments.end(), several.begin(), several.end());
    }
    return split_dialog_output(run_dialog(*zenity, arguments));
  }
  show_title(title);
  return read_path_lines(std::cin, allow_multiple);
}
